# The folders that the prefix given at install time stands for. `cmake --install --prefix P` may
# name another prefix than the tree was configured for, and the unit and the configuration files
# must follow the one given then: included by install(CODE) scripts, which see that prefix as
# CMAKE_INSTALL_PREFIX. GNUInstallDirs' rules: the prefixes / and /usr keep their configuration
# in /etc, /opt/NAME in /etc/opt/NAME, any other under the prefix; a folder configured as an
# absolute path stays as it is.
#   ORVALE_BINDIR, ORVALE_SYSCONFDIR  CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_SYSCONFDIR as
#                                     configured
# Sets ORVALE_FULL_BINDIR and ORVALE_FULL_SYSCONFDIR.
set(_prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" _prefix "${_prefix}")

if(IS_ABSOLUTE "${ORVALE_BINDIR}")
  set(ORVALE_FULL_BINDIR "${ORVALE_BINDIR}")
elseif(_prefix STREQUAL "/")
  set(ORVALE_FULL_BINDIR "/usr/${ORVALE_BINDIR}")
else()
  set(ORVALE_FULL_BINDIR "${_prefix}/${ORVALE_BINDIR}")
endif()

if(IS_ABSOLUTE "${ORVALE_SYSCONFDIR}")
  set(ORVALE_FULL_SYSCONFDIR "${ORVALE_SYSCONFDIR}")
elseif(_prefix STREQUAL "/" OR _prefix STREQUAL "/usr")
  set(ORVALE_FULL_SYSCONFDIR "/${ORVALE_SYSCONFDIR}")
elseif(_prefix MATCHES "^/opt/")
  set(ORVALE_FULL_SYSCONFDIR "/${ORVALE_SYSCONFDIR}${_prefix}")
else()
  set(ORVALE_FULL_SYSCONFDIR "${_prefix}/${ORVALE_SYSCONFDIR}")
endif()
