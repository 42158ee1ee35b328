#!/usr/bin/env bash
# CI: the JSON tests on the build without the vector-unit paths (the reader then takes its plain
# scans everywhere, and the tests compare it with the plain reference reader), the JSON benchmark
# as a smoke test, and every fuzz target for a short while (CI_FUZZ_SECONDS each, default 15).
# Installs what it needs, so a fresh machine works.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(clang-16 libclang-rt-16-dev libc++-16-dev libc++abi-16-dev libbenchmark-dev)
bash "$(dirname "$0")/apt-install.sh" "${packages[@]}"

cmake -S . -B build/json-scalar -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVALE_BUILD_TESTS=ON \
  -DORVALE_WERROR=ON -DORVALE_JSON_SCALAR=ON -DORVALE_BUILD_BENCH=ON >/dev/null
cmake --build build/json-scalar -j2 --target json_test records_test json_bench
build/json-scalar/tests/json_test --gtest_brief=1
build/json-scalar/tests/records_test --gtest_brief=1
build/json-scalar/bench/json_bench --benchmark_min_time=0.01

bash scripts/fuzz.sh "${CI_FUZZ_SECONDS:-15}"
