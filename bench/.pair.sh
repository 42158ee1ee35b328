set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-3}
WARMUP=${WARMUP:-0}
COUNT=${COUNT:-1000000}
PARALLEL=${PARALLEL:-4}
bench_tools
BENCH_SERVICE="$ORVALE_BUILD_DIR/server/orvale-server --daily-limit 0 --rate-limit 0 --state memory"
start_service
bench_environment
addrs=$BENCH_TMP/addresses.txt
awk -v n="$COUNT" -v seed=1 'BEGIN { srand(seed); for (i = 0; i < n; i++) {
    if (i % 20 == 19) printf "2%03x:%x:%x::%x\n", int(rand() * 4096), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536)
    else printf "%d.%d.%d.%d\n", 1 + int(rand() * 223), int(rand() * 256), int(rand() * 256), 1 + int(rand() * 254) } }' > "$addrs"
"$SPAWN_TIMER" -n "$RUNS" -w 1 -- \
  before "$BASE_BULK" -q -p "$PARALLEL" --format jsonl "$addrs" ::: \
  after "$ORVALE_BUILD_DIR/orvale-bulk" -q -p "$PARALLEL" --format jsonl "$addrs" ::: \
  xargs sh -c 'exec xargs -n 10000 "$0" <"$1"' "$ORVALE_BIN" "$addrs"
