#!/usr/bin/env bash
# Builds the lean static libcurl that release builds of orvale link: HTTP and HTTPS only
# (proxies, SOCKS and HTTP/2 by ALPN kept), OpenSSL, nghttp2, the threaded resolver, no CA
# path compiled in so OpenSSL's default verify paths (and SSL_CERT_FILE / SSL_CERT_DIR) apply.
#
# Why: Debian's shared libcurl pulls in about 30 libraries whose loading costs ~10 ms per run,
# more than a whole loopback lookup. The result is a static archive; the final link pulls in
# the static OpenSSL and nghttp2 archives too (cmake/curl.cmake), so the binary loads only libc.
#
# Usage: scripts/build-curl.sh PREFIX
#   PREFIX/src      Debian's curl source package, unpacked with its patches (security fixes)
#   PREFIX/build    the CMake build tree of the library
#   PREFIX/install  include/ and lib/libcurl.a, used by cmake/curl.cmake
# The patches in scripts/curl-patches/ are applied on top of Debian's. Runs again only when this
# script or a patch changed. Set ORVALE_CURL_SOURCE_DIR to an unpacked curl
# source tree to skip fetching. Fetching needs root (it may add a deb-src entry and install
# the build's own Debian packages).
set -euo pipefail

prefix=${1:?usage: build-curl.sh PREFIX}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
jobs=${ORVALE_CURL_JOBS:-2}

stamp="$prefix/install/.stamp"
patch_dir="$(dirname "$script")/curl-patches"
want_stamp=$(cat "$script" "$patch_dir"/*.patch | sha256sum | cut -d' ' -f1)
if [[ -f "$prefix/install/lib/libcurl.a" && -f "$stamp" && "$(cat "$stamp")" == "$want_stamp" ]]; then
  exit 0
fi

log() { printf 'build-curl: %s\n' "$*" >&2; }

need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    log "missing packages: ${missing[*]} (run scripts/install-deps.sh as root)"
    exit 1
  fi
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
}

# Source packages are listed only when a deb-src entry exists. Add one beside each enabled
# Debian binary entry (deb822 stanzas or one-line entries), in a file of its own.
ensure_deb_src() {
  if apt-cache showsrc curl 2>/dev/null | grep -q '^Package: curl$'; then
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    log "no deb-src entry for curl and not root: cannot fetch the source"
    exit 1
  fi
  local out=/etc/apt/sources.list.d/orvale-deb-src.sources
  log "adding deb-src entries in $out"
  : >"$out.tmp"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" && "$f" != "$out" ]] || continue
    # One stanza per record; keep those of type deb signed by Debian's archive key.
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        deb = 0; debian = 0; body = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Types:/) { if (line ~ /[ \t]deb([ \t]|$)/) deb = 1; line = "Types: deb-src" }
          if (line ~ /^Signed-By:.*debian-archive-keyring/) debian = 1
          if (line ~ /^Enabled:[ \t]*no/) deb = 0
          body = body line "\n"
        }
        if (deb && debian) printf "%s\n", body
      }' "$f" >>"$out.tmp"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    # One-line format: "deb [opts] URI suite components" becomes a deb822 stanza.
    awk '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        if (uri ~ /debian/) printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n", uri, suite, comps
      }' /etc/apt/sources.list >>"$out.tmp"
  fi
  if [[ ! -s "$out.tmp" ]]; then
    rm -f "$out.tmp"
    log "found no Debian entry to mirror as deb-src"
    exit 1
  fi
  mv "$out.tmp" "$out"
  apt-get update >&2
}

fetch_source() {
  local src="$prefix/src"
  local tree
  tree=$(find "$src" -maxdepth 1 -type d -name 'curl-*' 2>/dev/null | head -n1 || true)
  if [[ -n "$tree" && -f "$tree/CMakeLists.txt" ]]; then
    echo "$tree"
    return 0
  fi
  ensure_deb_src
  rm -rf "$src"
  mkdir -p "$src"
  log "fetching Debian's curl source package"
  (cd "$src" && apt-get source --only-source curl >&2)
  tree=$(find "$src" -maxdepth 1 -type d -name 'curl-*' | head -n1)
  [[ -n "$tree" && -f "$tree/CMakeLists.txt" ]] || { log "no curl source tree in $src"; exit 1; }
  echo "$tree"
}

# Applies our patches once; a tree that already has one is left as it is.
apply_patches() {
  local p
  for p in "$patch_dir"/*.patch; do
    if patch -d "$1" -p1 --forward --dry-run --silent <"$p" >/dev/null 2>&1; then
      log "applying $(basename "$p")"
      patch -d "$1" -p1 --forward --silent <"$p" >&2
    elif ! patch -d "$1" -p1 --reverse --dry-run --silent <"$p" >/dev/null 2>&1; then
      log "$(basename "$p") does not apply to $1"
      exit 1
    fi
  done
}

need_packages dpkg-dev patch cmake ninja-build gcc libssl-dev libnghttp2-dev
src_dir=${ORVALE_CURL_SOURCE_DIR:-$(fetch_source)}
apply_patches "$src_dir"
log "building from $src_dir"

# Every protocol but HTTP(S) off (HTTP_ONLY), and with it the features the client never uses.
# Kept: proxies (HTTP, HTTPS, SOCKS5), Basic proxy credentials, IPv6, HTTP/2, the threaded
# resolver. The client decodes gzip itself, so libcurl gets no zlib.
rm -rf "$prefix/build" "$prefix/install"
cmake -S "$src_dir" -B "$prefix/build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix/install" \
  -DCMAKE_INSTALL_LIBDIR=lib \
  -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
  -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
  -DBUILD_SHARED_LIBS=OFF \
  -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF \
  -DENABLE_MANUAL=OFF \
  -DPICKY_COMPILER=OFF \
  -DHTTP_ONLY=ON \
  -DCURL_DISABLE_COOKIES=ON \
  -DCURL_DISABLE_ALTSVC=ON \
  -DCURL_DISABLE_HSTS=ON \
  -DCURL_DISABLE_DOH=ON \
  -DCURL_DISABLE_NETRC=ON \
  -DCURL_DISABLE_MIME=ON \
  -DCURL_DISABLE_NTLM=ON \
  -DCURL_DISABLE_PROGRESS_METER=ON \
  -DENABLE_WEBSOCKETS=OFF \
  -DENABLE_UNIX_SOCKETS=OFF \
  -DENABLE_THREADED_RESOLVER=ON \
  -DENABLE_IPV6=ON \
  -DCURL_USE_OPENSSL=ON \
  -DUSE_NGHTTP2=ON \
  -DCURL_ZLIB=OFF \
  -DCURL_BROTLI=OFF \
  -DCURL_ZSTD=OFF \
  -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF \
  -DCURL_USE_LIBSSH=OFF \
  -DCURL_USE_GSSAPI=OFF \
  -DCURL_CA_BUNDLE=none \
  -DCURL_CA_PATH=none \
  -DCURL_CA_FALLBACK=ON \
  >"$prefix/configure.log" 2>&1 || { tail -n 40 "$prefix/configure.log" >&2; exit 1; }
cmake --build "$prefix/build" -j "$jobs" >"$prefix/build.log" 2>&1 || {
  tail -n 40 "$prefix/build.log" >&2
  exit 1
}
cmake --install "$prefix/build" >"$prefix/install.log" 2>&1
echo "$want_stamp" >"$stamp"
log "installed $prefix/install/lib/libcurl.a"
