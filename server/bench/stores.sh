#!/usr/bin/env bash
# What each quota store costs under load, measured against the in-memory store in the same run:
# memory, sqlite: (a file in a temporary folder), redis:// on loopback, and redis:// behind a
# delay proxy adding 1 ms and 5 ms per round trip. Each store gets (a) GET single lookups and
# (b) POST batches of 100 with gzip answers, HTTP/1.1, 64 connections; then /healthz is loaded
# while Redis is stopped (SIGSTOP). Reports requests/s, addresses/s, p50/p99, peak RSS and each
# store's ratio to memory.
#
#   server/bench/stores.sh [SERVER_BINARY]
#
# DURATION (seconds per run, default 10), CONNECTIONS (default 64) and ROUNDS (default 1) can be
# set. SERVER_CPUS and OTHER_CPUS (taskset lists, default: no pinning) put the service, and
# h2load, redis-server and the delay proxy, on given processors; the service then runs one event
# loop per processor it has, and H2LOAD_THREADS (default 1) sets h2load's threads.
# SERVER_CPUS=0-1 OTHER_CPUS=0-1 is two processors shared by all, as on the machine the targets
# were set on; SERVER_CPUS=0-1 OTHER_CPUS=2-9 H2LOAD_THREADS=4 a service whose clients and Redis
# run elsewhere, as in a deployment. Each store's ratio is to the memory run just before it and,
# once the memory run after it is done, to the mean of the two. With more than one round, the
# summary gives each store's median ratios over the rounds: on a shared machine one round's
# ratio can be off by a fifth either way. Needs h2load (nghttp2-client), redis-server, python3
# and a C++ compiler (for the delay proxy); taskset (util-linux) for the placements.
set -euo pipefail
cd "$(dirname "$0")/../.."

binary=${1:-build/release/server/orvale-server}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64}
rounds=${ROUNDS:-1}
server_cpus=${SERVER_CPUS:-}
other_cpus=${OTHER_CPUS:-}
h2load_threads=${H2LOAD_THREADS:-1}
[[ -x $binary ]] || { echo "orvale-server not built: $binary (cmake --preset release && cmake --build --preset release)" >&2; exit 2; }
command -v h2load >/dev/null || { echo "h2load missing: apt-get install nghttp2-client" >&2; exit 2; }
command -v redis-server >/dev/null || { echo "redis-server missing: apt-get install redis-server" >&2; exit 2; }

# Command prefixes that put the service, and everything else, on their processors.
server_pin=() other_pin=() loops=()
if [[ -n $server_cpus ]]; then
  server_pin=(taskset -c "$server_cpus")
  loops=(--threads "$(taskset -c "$server_cpus" nproc)")
fi
[[ -n $other_cpus ]] && other_pin=(taskset -c "$other_cpus")

work=$(mktemp -d)
pids=()
cleanup() {
  [[ -n ${redis_pid:-} ]] && kill -CONT "$redis_pid" 2>/dev/null
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }

key=bench-$RANDOM$RANDOM
python3 - "$work/batch.json" <<'PY'
import json, sys
ips = [f"2a00:1450:4001::{i}" if i % 4 == 3 else f"{i*2+1}.{i*7%256}.3.4" for i in range(100)]
open(sys.argv[1], "w").write(json.dumps({"ips": ips}, separators=(",", ":")))
PY

redis_port=$(free_port)
"${other_pin[@]}" redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no \
  --loglevel warning >"$work/redis.log" 2>&1 &
redis_pid=$!
pids+=("$redis_pid")
for _ in $(seq 100); do redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break; sleep 0.05; done
c++ -O2 -std=c++20 server/bench/delay_proxy.cpp -o "$work/delay_proxy"
proxies=()
for rtt in 1 5; do
  port=$(free_port)
  "${other_pin[@]}" "$work/delay_proxy" "$port" "$redis_port" "$rtt" >"$work/proxy$rtt.log" 2>&1 &
  pids+=("$!")
  wait_for "$work/proxy$rtt.log" ready
  proxies+=("$port")
done

# start_server STATE: starts a server, sets port and pid.
start_server() {
  ORVALE_SERVER_KEYS=$key "${server_pin[@]}" "$binary" --listen 127.0.0.1:0 --daily-limit 0 \
    --rate-limit 0 --max-connections 10000 "${loops[@]}" --state "$1" 2>"$work/server.log" &
  pid=$!
  pids+=("$pid")
  wait_for "$work/server.log" '正在监听'
  port=$(grep -o '正在监听 http://127.0.0.1:[0-9]*' "$work/server.log" | grep -o '[0-9]*$')
}

# run ADDRESSES_PER_REQUEST H2LOAD_ARGS...: sets rps, p50, p99 (ms) and ok.
run() {
  local per=$1
  shift
  local log="$work/requests.tsv" out
  rm -f "$log"
  out=$("${other_pin[@]}" h2load -t "$h2load_threads" -c "$connections" -D "$duration" \
    --warm-up-time 1 --log-file="$log" -H "authorization: Bearer $key" "$@" 2>&1)
  rps=$(grep -o 'finished in [0-9.]*s, [0-9.]* req/s' <<<"$out" | awk '{print $4}')
  ok=$(grep -o 'status codes: [0-9]* 2xx' <<<"$out" | awk '{print $3}')
  total=$(grep -o 'requests: [0-9]* total' <<<"$out" | awk '{print $2}')
  read -r p50 p99 < <(awk '{print $3}' "$log" | sort -n | awk '{v[NR]=$1} END {
      if (NR == 0) {print "- -"; exit}
      printf "%.2f %.2f\n", v[int(NR*0.50)+(NR*0.50>int(NR*0.50))]/1000, v[int(NR*0.99)+(NR*0.99>int(NR*0.99))]/1000}')
  addrs=$(awk -v r="$rps" -v n="$per" 'BEGIN {printf "%.0f", r*n}')
}

if [[ -n $server_cpus ]]; then
  echo "quota stores under load: the service on processors $server_cpus (${loops[1]} loops)," \
    "h2load ($h2load_threads threads), redis-server and the proxy on ${other_cpus:-any}," \
    "${duration}s per run, $connections connections"
else
  echo "quota stores under load: $(nproc) cores shared with h2load (and other work on this machine), ${duration}s per run, $connections connections"
fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %-9s %10s %12s %8s %8s %9s %7s\n' store workload req/s addresses/s p50_ms p99_ms rss_MiB ratio
declare -A base ratios bracketed last
previous=""  # the store run last, waiting for the memory run after it
# memory again before each store, and once more at the end: the machine's pace drifts over a
# minute, so each store is compared with the memory run just before it, and with the mean of the
# memory runs just before and just after it (which a drift in either direction moves less).
sequence=()
for round in $(seq "$rounds"); do sequence+=("round$round" memory sqlite memory redis memory redis+1ms memory redis+5ms); done
sequence+=(memory)
for store in "${sequence[@]}"; do
  if [[ $store == round* ]]; then
    round=${store#round}
    (( rounds > 1 )) && echo "round $round"
    continue
  fi
  case $store in
    memory) state=memory ;;
    sqlite) state="sqlite:$work/quota.db" ;;
    redis) state="redis://127.0.0.1:$redis_port" ;;
    redis+1ms) state="redis://127.0.0.1:${proxies[0]}" ;;
    redis+5ms) state="redis://127.0.0.1:${proxies[1]}" ;;
  esac
  start_server "$state"
  notes=""
  url="http://127.0.0.1:$port/api/v1/lookup"
  for workload in get post; do
    if [[ $workload == get ]]; then
      run 1 --h1 "$url?ip=8.8.8.8"
    else
      run 100 --h1 -d "$work/batch.json" -H 'content-type: application/json' -H 'accept-encoding: gzip' "$url"
    fi
    if [[ $store == memory ]]; then
      if [[ -n $previous ]]; then
        both=$(awk -v r="${last[$workload]}" -v b="${base[$workload]}" -v a="$rps" 'BEGIN {printf "%.2f", r/((a+b)/2)}')
        bracketed["$previous $workload"]+="$both "
        notes+=$(printf '%-22s %-9s %6sx of the mean of memory before and after' "$previous" "$workload" "$both")$'\n'
      fi
      base[$workload]=$rps
    fi
    last[$workload]=$rps
    ratio=$(awk -v r="$rps" -v b="${base[$workload]}" 'BEGIN {printf "%.2f", r/b}')
    ratios["$store $workload"]+="$ratio "
    rss=$(awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$pid/status")
    printf '%-22s %-9s %10.0f %12s %8s %8s %9s %6sx  (%s of %s 2xx)\n' \
      "$store" "$workload" "$rps" "$addrs" "$p50" "$p99" "$rss" "$ratio" "$ok" "$total"
  done
  printf '%s' "$notes"
  if [[ $store == redis && $round == 1 ]]; then
    # /healthz and lookups while Redis is stopped.
    kill -STOP "$redis_pid"
    run 0 --h1 "http://127.0.0.1:$port/healthz"
    printf '%-22s %-9s %10.0f %12s %8s %8s\n' "redis stopped" healthz "$rps" - "$p50" "$p99"
    run 1 --h1 "$url?ip=8.8.8.8"
    printf '%-22s %-9s %10.0f %12s %8s %8s %9s %7s  (%s of %s 2xx)\n' "redis stopped" get "$rps" - "$p50" "$p99" - - "$ok" "$total"
    kill -CONT "$redis_pid"
  fi
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  [[ $store == memory ]] && previous="" || previous=$store
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
if (( rounds > 1 )); then
  echo "median ratio to memory over $rounds rounds (each round's in brackets): to the memory run before; to the mean of those before and after"
  for store in sqlite redis redis+1ms redis+5ms; do
    for workload in get post; do
      list=${ratios["$store $workload"]}
      both=${bracketed["$store $workload"]}
      printf '%-22s %-9s %6sx  (%s)  %6sx  (%s)\n' "$store" "$workload" "$(median "$list")" "${list% }" "$(median "$both")" "${both% }"
    done
  done
fi
