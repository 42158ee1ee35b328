#!/usr/bin/env bash
# Measures orvale-server's throughput for 100-address POST batches sent one after another on one
# kept-alive connection (curl reuses its connection across --next requests in one run).
#
#   server/bench/throughput.sh [SERVER_BINARY] [REQUESTS]
#
# Defaults: build/release/server/orvale-server (else the debug build), 2000 requests. The server
# is started on a free loopback port with limits off and stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

binary=${1:-}
if [[ -z $binary ]]; then
  for b in build/release/server/orvale-server build/debug/server/orvale-server; do
    [[ -x $b ]] && binary=$b && break
  done
fi
requests=${2:-2000}
[[ -x ${binary:-} ]] || { echo "orvale-server not built; pass its path" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

key=bench-$RANDOM$RANDOM
ORVALE_SERVER_KEYS=$key "$binary" --listen 127.0.0.1:0 --daily-limit 0 --rate-limit 0 --drain-grace 0 \
  2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '正在监听' "$work/server.log" 2>/dev/null && break
  sleep 0.05
done
url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/server.log" | head -1)/api/v1/lookup
[[ -n $url ]] || { cat "$work/server.log" >&2; exit 1; }

# 100 distinct public addresses, both families, spread over the address space.
{
  printf '{"ips":['
  for i in $(seq 0 99); do
    ((i)) && printf ','
    if ((i % 4 == 3)); then
      printf '"2a%02x:%x::%x"' $((i % 100)) $((i * 37 % 65536)) $((i + 1))
    else
      printf '"%d.%d.%d.%d"' $((i * 2 % 200 + 2)) $((i * 7 % 256)) $((i * 13 % 256)) $((i % 250 + 1))
    fi
  done
  printf ']}'
} >"$work/body.json"

# One curl run, one connection: the same request repeated with --next. Options do not carry
# over a --next, so each request repeats them all; $1 adds a line, e.g. "compressed".
config() {
  for ((i = 0; i < requests; i++)); do
    ((i)) && echo 'next'
    echo "url = \"$url\""
    echo "header = \"Authorization: Bearer $key\""
    echo "header = \"Content-Type: application/json\""
    echo "data-binary = \"@$work/body.json\""
    echo 'output = "/dev/null"'
    echo 'write-out = "%{http_code} %{num_connects} %{size_download}\n"'
    if [[ -n ${1:-} ]]; then echo "$1"; fi
  done
}

run() {
  local label=$1
  config "${2:-}" >"$work/curl.cfg"
  local start end
  start=$(date +%s.%N)
  curl -s -K "$work/curl.cfg" >"$work/codes.txt"
  end=$(date +%s.%N)
  local ok connects
  ok=$(grep -c '^200 ' "$work/codes.txt" || true)
  connects=$(awk '{s += $2} END {print s}' "$work/codes.txt")
  bytes=$(awk '{s += $3} END {printf "%d", s / NR}' "$work/codes.txt")
  awk -v s="$start" -v e="$end" -v n="$requests" -v ok="$ok" -v c="$connects" -v l="$label" -v b="$bytes" 'BEGIN {
    t = e - s
    printf "%-6s %d requests (%d answered 200, %d bytes each on the wire) on %d connection(s) in %.2f s: %.0f requests/s, %.0f addresses/s, %.2f ms per request\n",
      l, n, ok, b, c, t, n / t, 100 * n / t, 1000 * t / n
  }'
}

run plain
run gzip compressed
