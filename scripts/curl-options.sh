# shellcheck shell=bash disable=SC2034  # sets a variable for the scripts that source it
# The libcurl both of the project's own builds make (scripts/build-curl.sh for Linux,
# scripts/build-windows-deps.sh for Windows): every protocol but HTTP(S) off (HTTP_ONLY), and with
# it the features the client never uses. Kept: proxies (HTTP, HTTPS, SOCKS5), Basic proxy
# credentials, IPv6, HTTP/2 through nghttp2, the threaded resolver. The client decodes gzip
# itself, so libcurl gets no zlib, and no CA bundle or path is compiled in. Each build adds its
# TLS library. Sourced; the builds' stamps include this file.
curl_lean_options=(
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DENABLE_MANUAL=OFF
  -DPICKY_COMPILER=OFF
  -DHTTP_ONLY=ON
  -DCURL_DISABLE_COOKIES=ON
  -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_PROGRESS_METER=ON
  -DENABLE_WEBSOCKETS=OFF
  -DENABLE_UNIX_SOCKETS=OFF
  -DENABLE_THREADED_RESOLVER=ON
  -DENABLE_IPV6=ON
  -DUSE_NGHTTP2=ON
  -DCURL_ZLIB=OFF
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF
  -DCURL_CA_BUNDLE=none
  -DCURL_CA_PATH=none
)
