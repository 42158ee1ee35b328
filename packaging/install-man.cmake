# Installs one program's manual pages made again for this installation: they name the paths of
# the configuration files, the program, the unit and the documentation, which follow the prefix
# given at install time (install-paths.cmake), not necessarily the configured one.
#   ORVALE_PROGRAM, ORVALE_SECTION  the page
#   ORVALE_MANDIR                   CMAKE_INSTALL_MANDIR as configured
#   ORVALE_UNIT_DIR, ORVALE_DOCDIR  the unit's folder and the program's documentation folder:
#                                   relative to the install-time prefix, or absolute
#   ORVALE_SOURCE_DIR, ORVALE_VERSION, ORVALE_GZIP, ORVALE_STAGING  what generate.cmake needs,
#                                   and a folder of the build tree to make the pages in
#   and what install-paths.cmake reads
include("${CMAKE_CURRENT_LIST_DIR}/install-paths.cmake")
foreach(dir ORVALE_UNIT_DIR ORVALE_DOCDIR ORVALE_MANDIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_FULL "${${dir}}")
  else()
    set(${dir}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
# One staging folder per prefix: two installs of one tree may run side by side.
string(MD5 _key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_out "${ORVALE_STAGING}/${_key}/${ORVALE_PROGRAM}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DPROGRAM=${ORVALE_PROGRAM} -DSECTION=${ORVALE_SECTION}
          "-DSOURCE_DIR=${ORVALE_SOURCE_DIR}" "-DOUT_DIR=${_out}" "-DVERSION=${ORVALE_VERSION}"
          -DGZIP=${ORVALE_GZIP} "-DSYSCONFDIR=${ORVALE_FULL_SYSCONFDIR}"
          "-DBINDIR=${ORVALE_FULL_BINDIR}" "-DUNITDIR=${ORVALE_UNIT_DIR_FULL}"
          "-DDOCDIR=${ORVALE_DOCDIR_FULL}" -P "${CMAKE_CURRENT_LIST_DIR}/generate.cmake"
  COMMAND_ERROR_IS_FATAL ANY)
set(_gz "")
if(ORVALE_GZIP)
  set(_gz ".gz")
endif()
set(_page "${ORVALE_PROGRAM}.${ORVALE_SECTION}${_gz}")
file(INSTALL "${_out}/man/${_page}" DESTINATION "${ORVALE_MANDIR_FULL}/man${ORVALE_SECTION}"
     TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${_out}/man/zh_CN/${_page}"
     DESTINATION "${ORVALE_MANDIR_FULL}/zh_CN/man${ORVALE_SECTION}"
     TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
