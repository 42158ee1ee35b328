#!/usr/bin/env bash
# Sets everything up, builds the release configuration, starts the bundled lookup service in the
# background with a demo key, looks a few real addresses up with orvale, and stops the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release
cmake --build --preset release

port="${ORVALE_DEMO_PORT:-8080}"
export ORVALE_SERVER_KEYS=demo-key ORVALE_API_KEY=demo-key ORVALE_URL="http://127.0.0.1:$port"
build/release/server/orvale-server --listen "127.0.0.1:$port" --state memory --drain-grace 0 \
  2>/tmp/orvale-server-demo.log &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

# Wait until the service answers (it opens its database first).
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

set -x
build/release/orvale 8.8.8.8 1.1.1.1 114.114.114.114 2001:4860:4860::8888 192.0.2.1
build/release/orvale --json 8.8.8.8
