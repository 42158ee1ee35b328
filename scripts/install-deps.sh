#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing orvale need, and fetches Debian's
# curl source for the lean libcurl of the release build (scripts/fetch-curl-source.sh). Run as
# root. The builds themselves fetch and install nothing.
set -euo pipefail
packages=(
  g++ cmake ninja-build git pkg-config clang-format
  libcurl4-openssl-dev libcurl4-doc libssl-dev zlib1g-dev
  libgtest-dev googletest libcpp-httplib-dev
  libloc-dev libloc-database libicu-dev iso-codes
  openssl curl nghttp2-server tinyproxy microsocks hyperfine
  dpkg-dev libnghttp2-dev patch zsh fish
  libh2o-evloop-dev libsystemd-dev nghttp2-client libbenchmark-dev
  libsqlite3-dev libhiredis-dev libmaxminddb-dev libdeflate-dev redis-server libmaxmind-db-writer-perl
  nginx-light python3 faketime
)
bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"
bash "$(dirname "$0")/fetch-curl-source.sh"
