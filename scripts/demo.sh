#!/usr/bin/env bash
# Sets everything up, builds the release configuration and shows the program's help.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
build/release/orvale --help
