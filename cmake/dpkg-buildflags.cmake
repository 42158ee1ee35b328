# Compiler and linker flags of a Debian package build: what dpkg-buildflags prints for
# DEB_BUILD_MAINT_OPTIONS (by default every hardening feature: stack protector, fortified
# functions, format checks, PIE, full RELRO with immediate binding, control-flow protection).
# The packager's own CFLAGS, CXXFLAGS, CPPFLAGS and LDFLAGS, or DEB_*_APPEND, are honoured the
# way dpkg-buildflags always does.
set(ORVALE_DPKG_BUILD_MAINT_OPTIONS "hardening=+all" CACHE STRING
    "DEB_BUILD_MAINT_OPTIONS handed to dpkg-buildflags")
find_program(ORVALE_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)

function(orvale_dpkg_buildflag name out)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "DEB_BUILD_MAINT_OPTIONS=${ORVALE_DPKG_BUILD_MAINT_OPTIONS}"
            "${ORVALE_DPKG_BUILDFLAGS_PROGRAM}" --get ${name}
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE value
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

orvale_dpkg_buildflag(CPPFLAGS _dpkg_cppflags)
orvale_dpkg_buildflag(CFLAGS _dpkg_cflags)
orvale_dpkg_buildflag(CXXFLAGS _dpkg_cxxflags)
orvale_dpkg_buildflag(LDFLAGS _dpkg_ldflags)
string(APPEND CMAKE_C_FLAGS " ${_dpkg_cppflags} ${_dpkg_cflags}")
string(APPEND CMAKE_CXX_FLAGS " ${_dpkg_cppflags} ${_dpkg_cxxflags}")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${_dpkg_ldflags}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS " ${_dpkg_ldflags}")

# Position-independent executables, whatever the compiler's default.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()
message(STATUS "dpkg-buildflags (${ORVALE_DPKG_BUILD_MAINT_OPTIONS}): ${_dpkg_cxxflags} ${_dpkg_cppflags} | ${_dpkg_ldflags}")
