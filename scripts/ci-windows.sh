#!/usr/bin/env bash
# CI: the Windows build. Builds orvale.exe, orvale-bulk.exe and the zip
# (scripts/package-windows.sh), runs the Windows unit tests under Wine, then runs the end-to-end
# tests of the Linux test build with orvale.exe and orvale-bulk.exe under Wine as the programs,
# against the same loopback servers (tests/support, the real service for orvale-bulk). Needs the
# debug build of scripts/test.sh for those. Run as root: it installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

bash scripts/apt-install.sh wine wine64
bash scripts/package-windows.sh
built=$SECONDS

# One Wine prefix for the whole step, with a persistent server: the first program sets the
# prefix up (seconds), later ones start in about 0.1 s. The warm-up run also starts Wine's own
# services now, so that none of them inherits (and holds open) a test's output pipe.
prefix=$(mktemp -d)
export WINEPREFIX=$prefix/wine WINEDEBUG=-all
# Wine reads the Unix arguments and environment in the locale's character set: UTF-8, so that
# the tests' Chinese arguments and keys arrive as typed.
export LANG=C.UTF-8
unset LC_ALL LC_CTYPE
wine_cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap wine_cleanup EXIT
mkdir -p "$WINEPREFIX"
wineserver -p
wine build/windows/orvale.exe --version >/dev/null 2>&1 </dev/null
wine build/windows/orvale.exe --version

ctest --preset windows

# A console, not a pipe: under a pseudo-terminal Wine gives the program a console. With its code
# page set to 437, bytes written as they are would come out garbled (cmd's `type` of a UTF-8 file
# does); the Chinese usage text arrives whole only through the wide-character console writes.
console=$(mktemp)
(cd build/windows && timeout 120 script -qec "wine cmd /c 'chcp 437 >nul & orvale.exe --help'" \
  "$console" >/dev/null 2>&1 </dev/null)
if ! grep -q '用法：' "$console"; then
  echo "the console did not show the Chinese usage text:" >&2
  cat -v "$console" >&2
  exit 1
fi
rm -f "$console"

# Wine sets %AppData% from its own profile: the configuration test puts its file there.
appdata=$(wine cmd /c 'echo %AppData%' </dev/null | tr -d '\r')
cmake --build --preset debug --target client_e2e_test
ORVALE_TEST_CLIENT="$(command -v wine) $PWD/build/windows/orvale.exe" \
  ORVALE_TEST_CLIENT_ENV="WINEPREFIX WINEDEBUG HOME LANG" \
  ORVALE_TEST_CLIENT_APPDATA="$(winepath -u "$appdata")" \
  timeout 600 build/debug/tests/client_e2e_test  # a Wine process left holding a pipe must not hang CI

# orvale-bulk.exe: a file and standard input, JSON lines and CSV, against the real service.
cmake --build --preset debug --target bulk_e2e_test
ORVALE_TEST_BULK="$(command -v wine) $PWD/build/windows/orvale-bulk.exe" \
  ORVALE_TEST_CLIENT_ENV="WINEPREFIX WINEDEBUG HOME LANG" \
  timeout 600 build/debug/tests/bulk_e2e_test --gtest_filter='BulkE2E.ReadsAFileAndStandardInput*'

echo "Windows step: build and zip $((built - start)) s, tests under Wine $((SECONDS - built)) s"
