#!/usr/bin/env bash
# Renders every manual page made by the build, in every language, at the widths people read
# them at, and fails on any warning of man or groff (a line that cannot be broken, an unknown
# request). scripts/ci-package.sh does the same for the installed pages.
#
# Usage: man_test.sh GENERATED_DIR   (the build's packaging/generated)
set -euo pipefail

command -v man >/dev/null || { echo "man is not installed" >&2; exit 77; }
pages=("$1"/*/man/*.[0-9]* "$1"/*/man/*/*.[0-9]*)
((${#pages[@]} >= 6)) || { echo "expected the pages of three programs in two languages" >&2; exit 1; }
failures=0
for page in "${pages[@]}"; do
  for width in 80 100; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    if [[ -n $warnings ]]; then
      echo "FAIL: ${page#"$1"/} at width $width: $warnings" >&2
      failures=$((failures + 1))
    fi
  done
done
((failures == 0)) || exit 1
echo "${#pages[@]} manual pages render without a warning at widths 80 and 100"
