#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset) and runs each for SECONDS (default 60), one after
# another, starting from the seeds in fuzz/corpus/<target>/. Inputs found along the way are kept
# in build/fuzz/corpus/<target>/ (so the repository's seeds stay small), crashes in
# build/fuzz/artifacts/. Exit status 1 when any target found a fault.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 600 fuzz_json_diff
#
# Settings: FUZZ_JOBS (parallel fuzzing processes per target, default 1), FUZZ_ARGS (more
# libFuzzer options).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/fuzz
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in fuzz/*/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

mkdir -p build/fuzz/artifacts
failed=()
for target in "${targets[@]}"; do
  work=build/fuzz/corpus/$target
  mkdir -p "$work" "fuzz/corpus/$target"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
    -artifact_prefix="build/fuzz/artifacts/$target-")
  [[ -f fuzz/dict/$target.dict ]] && options+=(-dict="fuzz/dict/$target.dict")
  if [[ ${FUZZ_JOBS:-1} -gt 1 ]]; then options+=(-fork="$FUZZ_JOBS"); fi
  echo "== $target: ${seconds}s"
  log=build/fuzz/$target.log
  # shellcheck disable=SC2086  # FUZZ_ARGS is a word list on purpose
  if "$bin/$target" "${options[@]}" ${FUZZ_ARGS:-} "$work" "fuzz/corpus/$target" >"$log" 2>&1; then
    grep -aE '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log" || true
  else
    grep -av '^#' "$log" | tail -n 40
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz targets with findings: ${failed[*]} (inputs in build/fuzz/artifacts/)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s), no findings"
