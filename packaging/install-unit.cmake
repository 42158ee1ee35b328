# Installs one of the service's systemd units with the paths of this installation written in: the unit in
# the repository names those of a /usr installation (/usr/bin/orvale-server, /etc/…).
#   ORVALE_UNIT_SOURCE  the unit in the source tree
#   ORVALE_UNIT_DIR     where it goes: relative to the install-time prefix, or absolute
#   ORVALE_UNIT_STAGING a folder of the build tree to write it in first
#   and what install-paths.cmake reads
include("${CMAKE_CURRENT_LIST_DIR}/install-paths.cmake")
file(READ "${ORVALE_UNIT_SOURCE}" _unit)
string(REPLACE "/usr/bin/" "${ORVALE_FULL_BINDIR}/" _unit "${_unit}")
string(REPLACE "/etc/" "${ORVALE_FULL_SYSCONFDIR}/" _unit "${_unit}")
# One staging file per prefix: two installs of one tree may run side by side.
string(MD5 _staging "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_staging "${ORVALE_UNIT_STAGING}/${_staging}")
get_filename_component(_name "${ORVALE_UNIT_SOURCE}" NAME)
file(WRITE "${_staging}/${_name}" "${_unit}")
set(_dir "${ORVALE_UNIT_DIR}")
if(NOT IS_ABSOLUTE "${_dir}")
  set(_dir "${CMAKE_INSTALL_PREFIX}/${_dir}")
endif()
file(INSTALL "${_staging}/${_name}" DESTINATION "${_dir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
