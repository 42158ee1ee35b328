#!/usr/bin/env bash
# Fetches Debian's curl source package, with Debian's patches (security fixes) applied, for the
# lean static libcurl of the release build (scripts/build-curl.sh, cmake/curl.cmake). Called by
# scripts/install-deps.sh; the build itself never fetches anything.
#
# Usage: scripts/fetch-curl-source.sh [DEST]     (default: build/curl-source in the checkout)
#   DEST/curl      the unpacked tree, which the release preset reads
#   DEST/version   its Debian version
# The work, deb-src entries included, is scripts/fetch-debian-source.sh's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/fetch-debian-source.sh" curl "${1:-$here/../build/curl-source}"
