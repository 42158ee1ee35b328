#!/usr/bin/env bash
# What the number of keys costs orvale-server: requests with a wrong key per second (h2load,
# HTTP/1.1, GET lookups that all get 401), the time from start to listening, and the time a
# SIGHUP reload takes, for a keys file of one key and one of KEYS keys (default 100,001). The
# two servers run side by side and the throughput runs alternate, ROUNDS times each, so that the
# machine's load falls on both alike.
#
#   server/bench/keys.sh [SERVER_BINARY]
#
# Defaults: build/release/server/orvale-server; DURATION (seconds per throughput run, default
# 5), CONNECTIONS (default 32), H2LOAD_THREADS (default 4), KEYS, ROUNDS (default 2). Needs h2load (nghttp2-client), python3.
set -euo pipefail
cd "$(dirname "$0")/../.."

binary=${1:-build/release/server/orvale-server}
duration=${DURATION:-5}
connections=${CONNECTIONS:-32}
many=${KEYS:-100001}
rounds=${ROUNDS:-2}
threads=${H2LOAD_THREADS:-4}
[[ -x $binary ]] || { echo "orvale-server not built: $binary" >&2; exit 2; }
command -v h2load >/dev/null || { echo "h2load missing: apt-get install nghttp2-client" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "bench-only-key-$RANDOM$RANDOM" >"$work/one.keys"
python3 - "$work/many.keys" "$many" <<'EOF'
import secrets, sys
with open(sys.argv[1], "w") as f:
    for _ in range(int(sys.argv[2])):
        f.write(secrets.token_urlsafe(32) + "\n")
EOF
chmod 600 "$work"/*.keys

now() { date +%s.%N; }
elapsed_ms() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", (b - a) * 1000}'; }

# wait_for FILE TEXT COUNT: until FILE holds COUNT lines with TEXT, polling every millisecond.
wait_for() {
  for _ in $(seq 20000); do
    (($(grep -c "$2" "$1" 2>/dev/null || true) >= $3)) && return 0
    sleep 0.001
  done
  echo "timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
  exit 1
}

# start NAME: starts a server on NAME.keys; sets port_NAME, pid_NAME and prints the start time.
start() {
  local name=$1 t0 t1
  t0=$(now)
  "$binary" --listen 127.0.0.1:0 --keys "$work/$name.keys" --state memory --drain-grace 0 \
    2>"$work/$name.log" &
  pids+=("$!")
  printf -v "pid_$name" '%s' "$!"
  wait_for "$work/$name.log" '正在监听' 1
  t1=$(now)
  printf -v "port_$name" '%s' "$(grep -o '正在监听 http://127.0.0.1:[0-9]*' "$work/$name.log" | grep -o '[0-9]*$')"
  echo "start-up, $name.keys ($(wc -l <"$work/$name.keys") keys): $(elapsed_ms "$t0" "$t1") ms"
}

# reload NAME N: the Nth SIGHUP reload of NAME and its time.
reload() {
  local name=$1 n=$2 pid t0 t1
  pid=pid_$name
  t0=$(now)
  kill -HUP "${!pid}"
  wait_for "$work/$name.log" '已重新加载' "$n"
  t1=$(now)
  echo "reload $n, $name.keys: $(elapsed_ms "$t0" "$t1") ms"
}

wrong_key() {
  local name=$1 port out
  port=port_$name
  out=$(h2load --h1 -t "$threads" -c "$connections" -D "$duration" --warm-up-time 1 \
    -H "authorization: Bearer wrong-key-$RANDOM" "http://127.0.0.1:${!port}/api/v1/lookup?ip=8.8.8.8" 2>&1)
  local rps codes
  rps=$(grep -o 'finished in [0-9.]*s, [0-9.]* req/s' <<<"$out" | awk '{print $4}')
  codes=$(grep -o 'status codes: .*' <<<"$out")
  printf 'wrong key, %-10s %10.0f req/s  (%s)\n' "$name.keys" "$rps" "$codes"
  echo "$rps" >>"$work/$name.rps"
}

echo "orvale-server key cost: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
start one
start many
for n in 1 2 3; do
  reload one "$n"
  reload many "$n"
done
for _ in $(seq "$rounds"); do
  wrong_key one
  wrong_key many
done
awk 'FNR == 1 {f++} {s[f] += $1; c[f]++} END {printf "many / one: %.2f\n", (s[2] / c[2]) / (s[1] / c[1])}' \
  "$work/one.rps" "$work/many.rps"
