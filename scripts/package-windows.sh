#!/usr/bin/env bash
# Builds the Windows release: orvale.exe and orvale-bulk.exe cross-built with mingw-w64 (CMake
# preset "windows"), checked to load nothing but the system's own DLLs, and zipped with a README
# for Windows users (packaging/windows/README.txt), the project's README, the license and the
# notice of the code it carries.
#
#   bash scripts/package-windows.sh     (as root the first time: it installs what it needs)
#   -> build/windows/orvale-VERSION-windows-x86_64.zip
#
# The first build compiles nghttp2, libcurl and GoogleTest for Windows (a few minutes); later
# builds reuse them from build/windows/deps.
set -euo pipefail
cd "$(dirname "$0")/.."

tools=(cmake ninja-build git patch g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest zip
  dpkg-dev)
if [[ $(id -u) -eq 0 ]]; then
  bash scripts/apt-install.sh "${tools[@]}"
fi
bash scripts/fetch-curl-source.sh
bash scripts/fetch-debian-source.sh nghttp2

cmake --preset windows >/dev/null
cmake --build --preset windows

# Only the system's own DLLs: the C and C++ runtimes, winpthread, libcurl, nghttp2 and zlib are
# all inside the executable.
exe=build/windows/orvale.exe
allowed='^(kernel32|msvcrt|advapi32|bcrypt|crypt32|secur32|shell32|user32|ws2_32|iphlpapi)\.dll$'
dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { print tolower($3) }')
if bad=$(grep -Ev "$allowed" <<<"$dlls"); then
  echo "orvale.exe loads DLLs that are not the system's: $bad" >&2
  exit 1
fi
echo "orvale.exe loads: $(tr '\n' ' ' <<<"$dlls")"
bulk_dlls=$(x86_64-w64-mingw32-objdump -p build/windows/orvale-bulk.exe | awk '/DLL Name:/ { print tolower($3) }')
if bad=$(grep -Ev "$allowed" <<<"$bulk_dlls"); then
  echo "orvale-bulk.exe loads DLLs that are not the system's: $bad" >&2
  exit 1
fi
# HTTP/2 over https needs Schannel's ALPN code, which Wine cannot show at run time (libcurl
# offers no ALPN there): at least make sure it is in.
if ! strings "$exe" | grep 'schannel: failed to retrieve ALPN result' >/dev/null; then
  echo "orvale.exe was built without Schannel's ALPN: https would never use HTTP/2" >&2
  exit 1
fi

version=$(sed -n 's/^ORVALE_BUILD_VERSION:STRING=//p' build/windows/CMakeCache.txt)
name="orvale-$version-windows-x86_64"
stage=build/windows/$name
rm -rf "$stage" "$stage.zip"
mkdir -p "$stage"
x86_64-w64-mingw32-strip -o "$stage/orvale.exe" "$exe"
x86_64-w64-mingw32-strip -o "$stage/orvale-bulk.exe" build/windows/orvale-bulk.exe
# Windows text files: CRLF line ends, so that Notepad of older systems shows them as lines.
# The users' README starts with a byte order mark, without which older Notepads take its Chinese
# half for the ANSI code page.
{
  printf '\xef\xbb\xbf'
  sed 's/$/\r/' packaging/windows/README.txt
} >"$stage/README.txt"
sed 's/$/\r/' README.md >"$stage/README-project.txt"
for f in LICENSE NOTICE; do
  sed 's/$/\r/' "$f" >"$stage/$f.txt"
done
# What the users' README promises is in the zip.
for f in orvale.exe orvale-bulk.exe README.txt README-project.txt LICENSE.txt NOTICE.txt; do
  [[ -f $stage/$f ]] || { echo "the zip would lack $f" >&2; exit 1; }
done
(cd build/windows && zip -q -X -r "$name.zip" "$name")
rm -rf "$stage"
echo "built $PWD/build/windows/$name.zip"
