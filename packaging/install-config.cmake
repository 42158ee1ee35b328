# Installs one configuration file of the service unless the destination already has it: running
# `cmake --install` again must not replace keys or settings that someone wrote into it. Package
# builds install into an empty staging folder (DESTDIR), so they always get the file.
#   ORVALE_CONFIG_FILE  the file in the source tree
#   ORVALE_CONFIG_DIR   the folder it goes to (absolute)
#   ORVALE_CONFIG_NAME  its name there
#   ORVALE_CONFIG_PERMISSIONS  as for file(INSTALL)
set(_existing "$ENV{DESTDIR}${ORVALE_CONFIG_DIR}/${ORVALE_CONFIG_NAME}")
if(EXISTS "${_existing}")
  message(STATUS "Keeping: ${_existing}")
  return()
endif()
# file(INSTALL) puts DESTDIR in front of the folder itself, as CMake's own install rules do.
file(INSTALL "${ORVALE_CONFIG_FILE}" DESTINATION "${ORVALE_CONFIG_DIR}" TYPE FILE
     RENAME "${ORVALE_CONFIG_NAME}" PERMISSIONS ${ORVALE_CONFIG_PERMISSIONS})
