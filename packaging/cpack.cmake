# Debian packages of the two install components, built from the system preset:
#   cmake --preset system && cmake --build --preset system && cpack --preset system
# Depends are computed by dpkg-shlibdeps from the programs' shared libraries; the service
# also needs the location data. ORVALE_PACKAGE_MAINTAINER is set in packaging/CMakeLists.txt.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvale)
set(CPACK_PACKAGE_VERSION "${ORVALE_BUILD_VERSION}")
set(CPACK_PACKAGE_VENDOR "the orvale authors")
set(CPACK_PACKAGE_CONTACT "${ORVALE_PACKAGE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVALE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME orvale)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "IP address geolocation lookup clients
orvale looks IP addresses up at an IP-geolocation service and prints where
each address is and which network operator serves it, followed by the usage
quota of the API key, or the same data as JSON. It talks to the service over
HTTP/1.1 or HTTP/2, with or without TLS, and honours proxies. Its texts are in
Simplified Chinese.
.
orvale-bulk does the same for files, pipes and logs of millions of lines: one
address per line or every address found in arbitrary text, asked once each,
in batches over a few connections, written as text, JSON lines, CSV or TSV.
.
The service can be the one in the package orvale-server.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvale-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# adduser: the postinst makes the group that may read the keys file.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libloc-database, iso-codes, adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "orvale")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "IP address geolocation lookup service for orvale
orvale-server answers the lookup requests of orvale from open data on the
local machine: the country and network operator of each address from the
libloc location database, with Chinese country names from ICU. Keys, daily
allowances and rate limits per key; a hardened systemd unit is included.")
set(_deb "${CMAKE_CURRENT_LIST_DIR}/deb/orvale-server")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${_deb}/conffiles;${_deb}/postinst;${_deb}/prerm;${_deb}/postrm")

include(CPack)
