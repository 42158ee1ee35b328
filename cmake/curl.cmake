# Provides the target orvale::curl for the transport.
#
# ORVALE_LEAN_CURL OFF (debug, sanitize): the system's shared libcurl, for fast development.
# ORVALE_LEAN_CURL ON (release): a static libcurl with HTTP/HTTPS only, built once per build
# tree from Debian's curl source package by scripts/build-curl.sh, linked together with the
# static OpenSSL, nghttp2 and zlib archives. The shared libcurl loads about 30 libraries at
# every start (~10 ms); this way the binary loads only libc. The build fetches nothing: the
# source is put in place beforehand by scripts/install-deps.sh (scripts/fetch-curl-source.sh).
option(ORVALE_LEAN_CURL "Link a lean static libcurl built from Debian's curl source" OFF)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)
  return()
endif()

if(NOT ORVALE_LEAN_CURL)
  find_package(CURL REQUIRED)
  add_library(orvale_curl INTERFACE)
  target_link_libraries(orvale_curl INTERFACE CURL::libcurl)
  add_library(orvale::curl ALIAS orvale_curl)
  return()
endif()

set(_curl_source_default "${PROJECT_SOURCE_DIR}/build/curl-source/curl")
if(DEFINED ENV{ORVALE_CURL_SOURCE_DIR})
  set(_curl_source_default "$ENV{ORVALE_CURL_SOURCE_DIR}")
endif()
set(ORVALE_CURL_SOURCE_DIR "${_curl_source_default}" CACHE PATH
    "Debian's curl source tree that the lean libcurl is built from")
if(NOT EXISTS "${ORVALE_CURL_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR
    "The lean libcurl is built from Debian's curl source, which is not in "
    "${ORVALE_CURL_SOURCE_DIR}. Fetch it first with\n"
    "  sudo bash scripts/install-deps.sh\n"
    "(or scripts/fetch-curl-source.sh), or point ORVALE_CURL_SOURCE_DIR at an unpacked curl "
    "source tree.")
endif()

set(ORVALE_LEAN_CURL_DIR "${CMAKE_BINARY_DIR}/lean-curl" CACHE PATH
    "Where the lean libcurl is built and installed")
set(_lean_lib "${ORVALE_LEAN_CURL_DIR}/install/lib/libcurl.a")
set(_lean_include "${ORVALE_LEAN_CURL_DIR}/install/include")
# An imported target's include folder must exist when CMake generates, before the build.
file(MAKE_DIRECTORY "${_lean_include}")

file(GLOB _lean_patches CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../scripts/curl-patches/*.patch")
add_custom_command(
  OUTPUT "${_lean_lib}"
  COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-curl.sh" "${ORVALE_CURL_SOURCE_DIR}"
          "${ORVALE_LEAN_CURL_DIR}"
  DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-curl.sh"
          "${CMAKE_CURRENT_LIST_DIR}/../scripts/curl-options.sh" ${_lean_patches}
          "${ORVALE_CURL_SOURCE_DIR}/debian/changelog"
  COMMENT "Building the lean static libcurl (first time: a few minutes)"
  USES_TERMINAL
  VERBATIM)
add_custom_target(orvale_lean_curl_build DEPENDS "${_lean_lib}")

# libcurl's own dependencies. An executable that sets the property ORVALE_STATIC_DEPS (see
# cmake/lean-link.cmake: the release orvale) takes their static archives, zlib's included, so
# it loads nothing but libc (docs/performance.md has the figures). Every other consumer (the
# bundled server, tests) keeps the shared ones, so that no process holds two copies of OpenSSL.
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_library(ORVALE_STATIC_SSL NAMES libssl.a REQUIRED)
find_library(ORVALE_STATIC_CRYPTO NAMES libcrypto.a REQUIRED)
find_library(ORVALE_STATIC_NGHTTP2 NAMES libnghttp2.a REQUIRED)
find_library(ORVALE_STATIC_Z NAMES libz.a REQUIRED)
find_library(ORVALE_SHARED_NGHTTP2 NAMES nghttp2 REQUIRED)
set(_static_deps "$<BOOL:$<TARGET_PROPERTY:ORVALE_STATIC_DEPS>>")

add_library(orvale_lean_curl STATIC IMPORTED GLOBAL)
set_target_properties(orvale_lean_curl PROPERTIES
  IMPORTED_LOCATION "${_lean_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_lean_include}"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
target_link_libraries(orvale_lean_curl INTERFACE
  "$<IF:${_static_deps},${ORVALE_STATIC_NGHTTP2},${ORVALE_SHARED_NGHTTP2}>"
  "$<IF:${_static_deps},${ORVALE_STATIC_SSL},OpenSSL::SSL>"
  "$<IF:${_static_deps},${ORVALE_STATIC_CRYPTO},OpenSSL::Crypto>"
  "$<${_static_deps}:${ORVALE_STATIC_Z}>"
  Threads::Threads ${CMAKE_DL_LIBS})
add_dependencies(orvale_lean_curl orvale_lean_curl_build)

add_library(orvale_curl INTERFACE)
target_link_libraries(orvale_curl INTERFACE orvale_lean_curl)
add_library(orvale::curl ALIAS orvale_curl)

