#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing orvale need. Run as root.
set -euo pipefail
packages=(
  g++ cmake ninja-build git pkg-config clang-format
  libcurl4-openssl-dev libcurl4-doc libssl-dev zlib1g-dev
  libgtest-dev googletest libcpp-httplib-dev
  libloc-dev libloc-database libicu-dev
  openssl curl nghttp2-server tinyproxy microsocks hyperfine
  dpkg-dev libnghttp2-dev
  libbenchmark-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
