#!/usr/bin/env bash
# Cross-builds the static libraries that orvale.exe links, from Debian's sources, with mingw-w64
# (cmake/mingw-w64.cmake): nghttp2, then libcurl on it with Schannel (the Windows certificate
# store and TLS stack, so the executable carries no TLS library of its own), and GoogleTest for
# the Windows test programs when its source is given. zlib is Debian's libz-mingw-w64-dev.
#
# Usage: scripts/build-windows-deps.sh PREFIX CURL_SOURCE NGHTTP2_SOURCE [GTEST_SOURCE]
#   PREFIX/install   include/ and lib/ (libnghttp2.a, libcurl.a, libgtest.a), read by
#                    cmake/curl.cmake and tests/CMakeLists.txt
#   PREFIX/<name>    each library's build tree and logs
# Each library is built again only when this script or its source's version changed. Fetches and
# installs nothing: scripts/install-deps.sh and scripts/fetch-debian-source.sh do that.
set -euo pipefail

prefix=${1:?usage: build-windows-deps.sh PREFIX CURL_SOURCE NGHTTP2_SOURCE [GTEST_SOURCE]}
curl_src=${2:?usage: build-windows-deps.sh PREFIX CURL_SOURCE NGHTTP2_SOURCE [GTEST_SOURCE]}
nghttp2_src=${3:?usage: build-windows-deps.sh PREFIX CURL_SOURCE NGHTTP2_SOURCE [GTEST_SOURCE]}
gtest_src=${4:-}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
script="$here/$(basename "$0")"
toolchain="$here/../cmake/mingw-w64.cmake"
install="$prefix/install"
jobs=${ORVALE_CURL_JOBS:-2}

log() { printf 'build-windows-deps: %s\n' "$*" >&2; }
# shellcheck source=scripts/curl-options.sh
source "$here/curl-options.sh"

# The version line of a source tree: Debian's changelog, else the tree's path.
source_version() {
  head -n1 "$1/debian/changelog" 2>/dev/null || echo "$1"
}

# build NAME SOURCE LIBRARY CMAKE-ARGS...: configures, builds and installs one library unless
# its stamp says this script and this source already made it.
build() {
  local name=$1 src=$2 lib=$3
  shift 3
  local stamp="$install/.stamp-$name" want
  want=$(cat "$script" "$here/curl-options.sh" "$toolchain" <(source_version "$src") |
    sha256sum | cut -d' ' -f1)
  if [[ -f "$install/lib/$lib" && -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    return 0
  fi
  [[ -f "$src/CMakeLists.txt" ]] || {
    log "no $name source in $src (run scripts/install-deps.sh and scripts/ci-windows.sh as root)"
    exit 1
  }
  log "building $name from $src"
  rm -rf "${prefix:?}/$name"
  mkdir -p "$prefix/$name"
  cmake -S "$src" -B "$prefix/$name/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$install" \
    -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections" \
    -DCMAKE_CXX_FLAGS="-ffunction-sections -fdata-sections" \
    -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$prefix/$name/configure.log" 2>&1 || {
    tail -n 40 "$prefix/$name/configure.log" >&2
    exit 1
  }
  cmake --build "$prefix/$name/build" -j "$jobs" >"$prefix/$name/build.log" 2>&1 || {
    tail -n 40 "$prefix/$name/build.log" >&2
    exit 1
  }
  cmake --install "$prefix/$name/build" >"$prefix/$name/install.log" 2>&1
  echo "$want" >"$stamp"
  log "installed $install/lib/$lib"
}

command -v x86_64-w64-mingw32-g++-posix >/dev/null || {
  log "no mingw-w64 compiler (run scripts/ci-windows.sh as root, or install g++-mingw-w64-x86-64-posix)"
  exit 1
}

# mingw-w64 has both clock_gettime and GetTickCount64, a pair nghttp2 1.52's time code does not
# build with; the Windows clock is the one meant for Windows.
build nghttp2 "$nghttp2_src" libnghttp2.a \
  -DHAVE_CLOCK_GETTIME=0 \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
  -DENABLE_FAILMALLOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF

# The feature set of the lean Linux libcurl (scripts/curl-options.sh), on Schannel instead of
# OpenSSL. Unicode: file names (SSL_CERT_FILE) reach the Windows API as UTF-16, not in the ANSI
# code page. Without SSL_CERT_FILE the Windows store decides.
#
# HAS_ALPN: this curl turns Schannel's ALPN on only for Microsoft's compiler, although
# mingw-w64's headers have all it needs; without ALPN, https never gets HTTP/2.
build curl "$curl_src" libcurl.a \
  -DCMAKE_C_FLAGS="-ffunction-sections -fdata-sections -DNGHTTP2_STATICLIB -DHAS_ALPN=1" \
  "${curl_lean_options[@]}" \
  -DENABLE_UNICODE=ON \
  -DCURL_USE_SCHANNEL=ON \
  -DCURL_USE_OPENSSL=OFF \
  -DNGHTTP2_INCLUDE_DIR="$install/include" \
  -DNGHTTP2_LIBRARY="$install/lib/libnghttp2.a" \
  -DUSE_WIN32_IDN=OFF \
  -DUSE_WIN32_LDAP=OFF

if [[ -n $gtest_src ]]; then
  build googletest "$gtest_src" libgtest.a -DINSTALL_GTEST=ON -DBUILD_GMOCK=OFF -Dgtest_disable_pthreads=OFF
fi
