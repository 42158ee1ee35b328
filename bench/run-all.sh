#!/usr/bin/env bash
# Runs every benchmark against its peer and sums up. Exit status 0 when all passed.
# Settings are those of lib.sh and of each script (RUNS applies to all three when set).
set -uo pipefail
dir=$(dirname "$0")
status=0
summary=()
for bench in startup single batch bulk; do
  echo "== $bench"
  out=$(bash "$dir/$bench.sh" 2>&1)
  rc=$?
  echo "$out"
  summary+=("$(grep -E ': (PASS|FAIL)$' <<<"$out" || echo "$bench: ERROR (exit $rc)")")
  ((rc == 0)) || status=1
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$status"
