#!/usr/bin/env bash
# Builds the tests against the lean static libcurl that release builds link (preset "lean") and
# runs the whole suite on it: the build users run must be a build that is tested, and the lean
# libcurl differs from Debian's in its build options.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset lean
cmake --build --preset lean
ctest --preset lean
