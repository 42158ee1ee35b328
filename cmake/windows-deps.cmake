# The Windows build's libraries (included by cmake/curl.cmake): libcurl on Schannel with nghttp2,
# both static, cross-built once per build tree from Debian's source packages by
# scripts/build-windows-deps.sh, and GoogleTest for the test programs. Provides orvale::curl and,
# with tests on, orvale_windows_gtest. The build fetches nothing: scripts/ci-windows.sh puts the
# sources in place beforehand (scripts/fetch-curl-source.sh, scripts/fetch-debian-source.sh).
foreach(_pkg curl nghttp2)
  string(TOUPPER ${_pkg} _PKG)
  set(_default "${PROJECT_SOURCE_DIR}/build/${_pkg}-source/${_pkg}")
  if(DEFINED ENV{ORVALE_${_PKG}_SOURCE_DIR})
    set(_default "$ENV{ORVALE_${_PKG}_SOURCE_DIR}")
  endif()
  set(ORVALE_${_PKG}_SOURCE_DIR "${_default}" CACHE PATH "Debian's ${_pkg} source tree")
  if(NOT EXISTS "${ORVALE_${_PKG}_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR
      "The Windows build compiles ${_pkg} from Debian's source, which is not in "
      "${ORVALE_${_PKG}_SOURCE_DIR}. Fetch it first with\n"
      "  sudo bash scripts/ci-windows.sh --fetch-only\n"
      "or point ORVALE_${_PKG}_SOURCE_DIR at an unpacked source tree.")
  endif()
endforeach()
set(ORVALE_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest's source (Debian's googletest package), built for Windows with the tests")

set(ORVALE_WINDOWS_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Where the Windows libraries are built and installed")
set(_deps "${ORVALE_WINDOWS_DEPS_DIR}/install")
file(MAKE_DIRECTORY "${_deps}/include")
set(_outputs "${_deps}/lib/libcurl.a" "${_deps}/lib/libnghttp2.a")
set(_gtest_arg "")
if(ORVALE_BUILD_TESTS)
  set(_gtest_arg "${ORVALE_GTEST_SOURCE_DIR}")
  list(APPEND _outputs "${_deps}/lib/libgtest.a")
endif()
set(_script "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps.sh")
add_custom_command(
  OUTPUT ${_outputs}
  COMMAND bash "${_script}" "${ORVALE_WINDOWS_DEPS_DIR}" "${ORVALE_CURL_SOURCE_DIR}"
          "${ORVALE_NGHTTP2_SOURCE_DIR}" ${_gtest_arg}
  DEPENDS "${_script}" "${CMAKE_CURRENT_LIST_DIR}/../scripts/curl-options.sh"
          "${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake"
          "${ORVALE_CURL_SOURCE_DIR}/debian/changelog"
          "${ORVALE_NGHTTP2_SOURCE_DIR}/debian/changelog"
  COMMENT "Cross-building libcurl and nghttp2 for Windows (first time: a few minutes)"
  USES_TERMINAL
  VERBATIM)
add_custom_target(orvale_windows_deps_build DEPENDS ${_outputs})

add_library(orvale_windows_nghttp2 STATIC IMPORTED GLOBAL)
set_target_properties(orvale_windows_nghttp2 PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libnghttp2.a")
add_library(orvale_windows_curl STATIC IMPORTED GLOBAL)
set_target_properties(orvale_windows_curl PROPERTIES
  IMPORTED_LOCATION "${_deps}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
# Schannel and the system libraries libcurl calls: sockets, certificates, crypto, SSPI, the
# registry, and the interface list of the IPv6 code.
target_link_libraries(orvale_windows_curl INTERFACE
  orvale_windows_nghttp2 ws2_32 crypt32 bcrypt secur32 advapi32 iphlpapi)
add_dependencies(orvale_windows_curl orvale_windows_deps_build)

add_library(orvale_curl INTERFACE)
target_link_libraries(orvale_curl INTERFACE orvale_windows_curl)
add_library(orvale::curl ALIAS orvale_curl)

if(ORVALE_BUILD_TESTS)
  add_library(orvale_windows_gtest STATIC IMPORTED GLOBAL)
  set_target_properties(orvale_windows_gtest PROPERTIES
    IMPORTED_LOCATION "${_deps}/lib/libgtest.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_deps}/include")
  add_dependencies(orvale_windows_gtest orvale_windows_deps_build)
endif()
