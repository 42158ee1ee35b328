# Installs one configuration file of the service unless the destination already has it: running
# `cmake --install` again must not replace keys or settings that someone wrote into it. Package
# builds install into an empty staging folder (DESTDIR), so they always get the file.
#   ORVALE_CONFIG_FILE  the file in the source tree
#   ORVALE_CONFIG_DIR   the folder it goes to, under this installation's configuration folder
#   ORVALE_CONFIG_NAME  its name there
#   ORVALE_CONFIG_PERMISSIONS  as for file(INSTALL)
#   and what install-paths.cmake reads
include("${CMAKE_CURRENT_LIST_DIR}/install-paths.cmake")
set(_dir "${ORVALE_FULL_SYSCONFDIR}/${ORVALE_CONFIG_DIR}")
set(_existing "$ENV{DESTDIR}${_dir}/${ORVALE_CONFIG_NAME}")
if(EXISTS "${_existing}")
  message(STATUS "Keeping: ${_existing}")
  return()
endif()
# file(INSTALL) puts DESTDIR in front of the folder itself, as CMake's own install rules do.
file(INSTALL "${ORVALE_CONFIG_FILE}" DESTINATION "${_dir}" TYPE FILE
     RENAME "${ORVALE_CONFIG_NAME}" PERMISSIONS ${ORVALE_CONFIG_PERMISSIONS})
