#!/usr/bin/env bash
# Builds the lean static libcurl that release builds of orvale link: HTTP and HTTPS only
# (proxies, SOCKS and HTTP/2 by ALPN kept), OpenSSL, nghttp2, the threaded resolver, no CA
# path compiled in so OpenSSL's default verify paths (and SSL_CERT_FILE / SSL_CERT_DIR) apply.
#
# Why: Debian's shared libcurl pulls in about 30 libraries whose loading costs ~10 ms per run,
# more than a whole loopback lookup. The result is a static archive; the final link pulls in
# the static OpenSSL and nghttp2 archives too (cmake/curl.cmake), so the binary loads only libc.
#
# Usage: scripts/build-curl.sh SOURCE PREFIX
#   SOURCE          Debian's curl source package, unpacked with its patches (security fixes), as
#                   scripts/fetch-curl-source.sh leaves it; it is not changed
#   PREFIX/src      a copy of SOURCE with the patches in scripts/curl-patches/ applied
#   PREFIX/build    the CMake build tree of the library
#   PREFIX/install  include/ and lib/libcurl.a, used by cmake/curl.cmake
# Runs again only when this script, a patch or the source's version changed. Fetches nothing and
# installs nothing: scripts/install-deps.sh does both beforehand.
set -euo pipefail

source=${1:?usage: build-curl.sh SOURCE PREFIX}
prefix=${2:?usage: build-curl.sh SOURCE PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
jobs=${ORVALE_CURL_JOBS:-2}

stamp="$prefix/install/.stamp"
patch_dir="$(dirname "$script")/curl-patches"
options="$(dirname "$script")/curl-options.sh"
want_stamp=$(cat "$script" "$options" "$patch_dir"/*.patch <(head -n1 "$source/debian/changelog" 2>/dev/null) |
  sha256sum | cut -d' ' -f1)
if [[ -f "$prefix/install/lib/libcurl.a" && -f "$stamp" && "$(cat "$stamp")" == "$want_stamp" ]]; then
  exit 0
fi

log() { printf 'build-curl: %s\n' "$*" >&2; }
# shellcheck source=scripts/curl-options.sh
source "$options"

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "missing packages: ${missing[*]} (run scripts/install-deps.sh as root)"
    exit 1
  fi
}

# Applies our patches to the fresh copy.
apply_patches() {
  local p
  for p in "$patch_dir"/*.patch; do
    log "applying $(basename "$p")"
    patch -d "$1" -p1 --forward --silent <"$p" >&2 || {
      log "$(basename "$p") does not apply to $source"
      exit 1
    }
  done
}

need_packages patch cmake ninja-build gcc libssl-dev libnghttp2-dev
[[ -f "$source/CMakeLists.txt" ]] || {
  log "no curl source in $source (run scripts/install-deps.sh as root)"
  exit 1
}
src_dir="$prefix/src"
rm -rf "$src_dir"
cp -a "$source/." "$src_dir"
apply_patches "$src_dir"
log "building from $source"

# The feature set is the one in scripts/curl-options.sh; here on OpenSSL. CA_FALLBACK: OpenSSL's
# default verify paths (and SSL_CERT_FILE / SSL_CERT_DIR) apply.
rm -rf "$prefix/build" "$prefix/install"
cmake -S "$src_dir" -B "$prefix/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix/install" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
  -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
  -DBUILD_SHARED_LIBS=OFF \
  "${curl_lean_options[@]}" \
  -DCURL_USE_OPENSSL=ON \
  -DCURL_CA_FALLBACK=ON \
  >"$prefix/configure.log" 2>&1 || { tail -n 40 "$prefix/configure.log" >&2; exit 1; }
cmake --build "$prefix/build" -j "$jobs" >"$prefix/build.log" 2>&1 || {
  tail -n 40 "$prefix/build.log" >&2
  exit 1
}
cmake --install "$prefix/build" >"$prefix/install.log" 2>&1
echo "$want_stamp" >"$stamp"
log "installed $prefix/install/lib/libcurl.a"
