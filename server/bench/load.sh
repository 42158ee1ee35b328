#!/usr/bin/env bash
# Load benchmark of orvale-server with h2load on loopback:
#   (a) GET single lookups, 64 connections, HTTP/1.1
#   (b) POST batches of 100 addresses with gzip answers, 64 connections, over HTTP/1.1 and over
#       HTTP/2 with TLS
#   (c) (b) over HTTP/1.1 again while 2,000 idle and 200 slow-drip connections are held open
# and the lookup core alone (server_core_bench, in-process) for comparison. Reports requests/s,
# addresses/s, p50/p99 latency and the server's peak RSS.
#
#   server/bench/load.sh [SERVER_BINARY]
#
# Defaults: build/release/server/orvale-server. DURATION (seconds per run, default 10),
# CONNECTIONS (default 64), STATE (the --state of the servers, default memory; e.g.
# sqlite:/tmp/q.db or redis://127.0.0.1:6379), BENCH_REDIS (a Redis for the per-charge figure
# of the core benchmark) and SERVER_ARGS (replacing every option but
# --listen, for binaries without these options) can be set in the environment. Needs h2load (nghttp2-client),
# openssl and python3; the core benchmark is built in build/bench when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."

binary=${1:-build/release/server/orvale-server}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
[[ -x $binary ]] || { echo "orvale-server not built: $binary (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
command -v h2load >/dev/null || { echo "h2load missing: apt-get install nghttp2-client" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

key=bench-$RANDOM$RANDOM
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
  -subj /CN=127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1

# The same spread of addresses as server_core_bench: 75 IPv4, 25 IPv6.
python3 - "$work/batch.json" <<'EOF'
import json, sys
ips = [f"2a00:1450:4001::{i}" if i % 4 == 3 else f"{i*2+1}.{i*7%256}.3.4" for i in range(100)]
open(sys.argv[1], "w").write(json.dumps({"ips": ips}, separators=(",", ":")))
EOF

# start_server NAME ARGS...: starts a server, sets port_NAME and pid_NAME.
start_server() {
  local name=$1
  shift
  # shellcheck disable=SC2086
  ORVALE_SERVER_KEYS=$key "$binary" --listen 127.0.0.1:0 ${SERVER_ARGS:---daily-limit 0 \
    --rate-limit 0 --max-connections 10000 --max-connections-per-address 0 --drain-grace 0 \
    --state ${STATE:-memory}} "$@" 2>"$work/$name.log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do
    grep -q '正在监听' "$work/$name.log" 2>/dev/null && break
    sleep 0.05
  done
  local port
  port=$(grep -o '正在监听 https\?://127.0.0.1:[0-9]*' "$work/$name.log" | grep -o '[0-9]*$')
  printf -v "port_$name" '%s' "$port"
  printf -v "pid_$name" '%s' "$pid"
}

peak_rss_mib() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }

# run LABEL ADDRESSES_PER_REQUEST H2LOAD_ARGS...: one timed run, one summary line.
run() {
  local label=$1 per=$2
  shift 2
  local log="$work/requests.tsv"
  rm -f "$log"
  local out
  out=$(h2load -c "$connections" -D "$duration" --warm-up-time 1 --log-file="$log" \
    -H "authorization: Bearer $key" "$@" 2>&1)
  local rps ok
  rps=$(grep -o 'finished in [0-9.]*s, [0-9.]* req/s' <<<"$out" | awk '{print $4}')
  ok=$(grep -o 'status codes: [0-9]* 2xx' <<<"$out" | awk '{print $3}')
  local total
  total=$(grep -o 'requests: [0-9]* total' <<<"$out" | awk '{print $2}')
  # Column 3 of h2load's log: microseconds from the start of a request to the end of its answer.
  read -r p50 p99 < <(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {
      if (NR == 0) {print "- -"; exit}
      printf "%.2f %.2f\n", v[int(NR*0.50)+ (NR*0.50>int(NR*0.50))]/1000, v[int(NR*0.99)+(NR*0.99>int(NR*0.99))]/1000}')
  printf '%-44s %9.0f req/s %11.0f addresses/s  p50 %6s ms  p99 %6s ms  (%s of %s 2xx)\n' \
    "$label" "$rps" "$(awk -v r="$rps" -v n="$per" 'BEGIN {print r*n}')" "$p50" "$p99" "$ok" "$total"
}

echo "orvale-server load benchmark: $(nproc) cores, h2load on the same cores, ${duration}s per run, $connections connections"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

start_server plain
start_server tls --tls-cert "$work/cert.pem" --tls-key "$work/key.pem"
plain_url="http://127.0.0.1:$port_plain/api/v1/lookup"
tls_url="https://127.0.0.1:$port_tls/api/v1/lookup"
post=(-d "$work/batch.json" -H 'content-type: application/json' -H 'accept-encoding: gzip')

run "(a) GET single, HTTP/1.1" 1 --h1 "$plain_url?ip=8.8.8.8"
run "(b) POST 100, gzip, HTTP/1.1" 100 --h1 "${post[@]}" "$plain_url"
run "(b) POST 100, gzip, HTTP/2 + TLS" 100 "${post[@]}" "$tls_url"

# (c): a process that holds 2,000 idle connections and 200 that drip a request head a byte at a
# time, for as long as the run lasts, from another address than h2load's (the servers run
# without a per-address limit, so that it holds them all).
python3 - "$port_plain" "$((duration + 5))" >"$work/holder.log" 2>&1 <<'EOF' &
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
def connect():
    s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0))
    s.setblocking(False)
    return s
idle = [connect() for _ in range(2000)]
slow = [connect() for _ in range(200)]
head = b"GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n"
end, i = time.time() + seconds, 0
while time.time() < end:
    for s in list(slow):
        try:
            s.send(head[i % len(head):i % len(head) + 1])
        except OSError:  # closed by the server's header timeout: open another
            slow.remove(s)
            slow.append(connect())
    i += 1
    time.sleep(0.5)
print(f"held {len(idle)} idle and {len(slow)} slow connections")
EOF
holder=$!
pids+=("$holder")
sleep 2
run "(c) = (b) HTTP/1.1 + 2,000 idle + 200 slow" 100 --h1 "${post[@]}" "$plain_url"
wait "$holder" || true
cat "$work/holder.log"

echo "peak RSS: plain server $(peak_rss_mib "$pid_plain") MiB, TLS server $(peak_rss_mib "$pid_tls") MiB"

core=build/bench/server/server_core_bench
if [[ ! -x $core ]]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVALE_BUILD_TESTS=OFF \
    -DORVALE_BUILD_BENCH=ON -DORVALE_WERROR=ON >/dev/null
  cmake --build build/bench --target server_core_bench >/dev/null
fi
echo "lookup core alone (one thread, in-process):"
ORVALE_BENCH_REDIS=${BENCH_REDIS:-} "$core" --benchmark_min_time=2 2>/dev/null |
  grep -E '^(locate|whole|charge)'
