#!/usr/bin/env bash
# Volume: orvale-bulk looking up COUNT random addresses from a file, JSON lines to /dev/null,
# against the best orvale can do with the same file: chunks of 10,000 addresses through xargs,
# one process after the other. Interleaved run by run, against the same service.
# Targets: orvale-bulk at least twice the throughput (median wall time at most half of xargs's),
# peak resident memory at most 64 MiB; and with --no-dedupe, peak memory that does not grow with
# the input (4 x COUNT within 10 % of COUNT).
# Settings: RUNS (default 3), WARMUP (default 0), COUNT (default 1000000), PARALLEL (default 4);
# ORVALE_BULK_BIN (default $ORVALE_BUILD_DIR/orvale-bulk); ORVALE_BULK_PEER, another build timed
# in the same rounds; see lib.sh for the rest.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-3}
WARMUP=${WARMUP:-0}
COUNT=${COUNT:-1000000}
PARALLEL=${PARALLEL:-4}
ORVALE_BULK_BIN=${ORVALE_BULK_BIN:-$ORVALE_BUILD_DIR/orvale-bulk}
LIMIT=0.50
MEMORY_LIMIT_KIB=$((64 * 1024))
GROWTH_LIMIT=1.10

[[ -x "$ORVALE_BIN" ]] || die "no client at $ORVALE_BIN (build the release preset first)"
[[ -x "$ORVALE_BULK_BIN" ]] || die "no orvale-bulk at $ORVALE_BULK_BIN"
bench_tools
# The service keeps its counts in memory: a quota file on disk is shared with whatever else runs
# the service on this machine, and its locks would time both peers, not the clients.
if [[ -z "${BENCH_SERVICE:-}" && -x "$ORVALE_BUILD_DIR/server/orvale-server" ]]; then
  BENCH_SERVICE="$ORVALE_BUILD_DIR/server/orvale-server --daily-limit 0 --rate-limit 0 --state memory"
fi
start_service
# Every address is the service's to answer, in every run: the local cache would answer the runs
# after the first. Any cache a peer keeps stays out of the user's own.
export XDG_CACHE_HOME=$BENCH_TMP/cache
bench_environment

# Random addresses, mostly IPv4 with one IPv6 in twenty, the same every run; repeats are as
# rare as chance makes them.
make_addresses() {
  awk -v n="$1" -v seed="$2" 'BEGIN { srand(seed); for (i = 0; i < n; i++) {
    if (i % 20 == 19) printf "2%03x:%x:%x::%x\n", int(rand() * 4096), int(rand() * 65536), int(rand() * 65536), int(rand() * 65536)
    else printf "%d.%d.%d.%d\n", 1 + int(rand() * 223), int(rand() * 256), int(rand() * 256), 1 + int(rand() * 254) } }'
}
addrs=$BENCH_TMP/addresses.txt
make_addresses "$COUNT" 1 >"$addrs"

# Plumbing checks before timing: one line out per address in, and the same count from xargs.
lines=$("$ORVALE_BULK_BIN" -q --no-cache -p "$PARALLEL" --format jsonl "$addrs" | wc -l)
((lines == COUNT)) || die "orvale-bulk wrote $lines lines for $COUNT addresses"
xlines=$(xargs -n 10000 "$ORVALE_BIN" <"$addrs" | grep -c '^[0-9a-f].*  ' || true)
((xlines == COUNT)) || die "orvale through xargs wrote $xlines result lines for $COUNT addresses"
printf 'addresses: %s (%s distinct)\n' "$COUNT" "$(sort -u "$addrs" | wc -l)"

# Another build of orvale-bulk (the one before a change, say) runs in the same interleaved
# rounds, so that a change is judged against it on the same machine at the same moment.
peer=()
if [[ -n "${ORVALE_BULK_PEER:-}" ]]; then
  # A build that keeps a cache is asked not to, as orvale-bulk is; an older one has no cache.
  nocache=()
  if "$ORVALE_BULK_PEER" --help | grep -q -- --no-cache; then nocache=(--no-cache); fi
  peer=(::: peer "$ORVALE_BULK_PEER" -q "${nocache[@]}" -p "$PARALLEL" --format jsonl "$addrs")
fi
TIMES=$("$SPAWN_TIMER" -n "$RUNS" -w "$WARMUP" -- \
  orvale-bulk "$ORVALE_BULK_BIN" -q --no-cache -p "$PARALLEL" --format jsonl "$addrs" ::: \
  xargs sh -c 'exec xargs -n 10000 "$0" <"$1"' "$ORVALE_BIN" "$addrs" "${peer[@]}")
echo "$TIMES"
if ((${#peer[@]} > 0)); then
  printf 'orvale-bulk / peer (median): %s\n' \
    "$(ratio "$(field orvale-bulk median)" "$(field peer median)")"
fi
status=0
r=$(ratio "$(field orvale-bulk median)" "$(field xargs median)")
printf 'throughput: orvale-bulk %s addresses/s, xargs %s addresses/s\n' \
  "$(awk -v n="$COUNT" -v t="$(field orvale-bulk median)" 'BEGIN { printf "%d", n / t * 1000 }')" \
  "$(awk -v n="$COUNT" -v t="$(field xargs median)" 'BEGIN { printf "%d", n / t * 1000 }')"
verdict "bulk (orvale-bulk / xargs orvale, median)" "$r" "$LIMIT" || status=1
rss=$(field orvale-bulk maxrss_kib)
if ((rss <= MEMORY_LIMIT_KIB)); then
  printf 'bulk peak memory: %s KiB (limit %s KiB): PASS\n' "$rss" "$MEMORY_LIMIT_KIB"
else
  printf 'bulk peak memory: %s KiB (limit %s KiB): FAIL\n' "$rss" "$MEMORY_LIMIT_KIB"
  status=1
fi

# Without the seen-set nothing is kept per address: four times the input, the same memory.
big=$BENCH_TMP/addresses-4x.txt
make_addresses "$((4 * COUNT))" 2 >"$big"
TIMES=$("$SPAWN_TIMER" -n "$RUNS" -w 0 -- \
  small "$ORVALE_BULK_BIN" -q --no-cache --no-dedupe -p "$PARALLEL" --format jsonl "$addrs" ::: \
  large "$ORVALE_BULK_BIN" -q --no-cache --no-dedupe -p "$PARALLEL" --format jsonl "$big")
echo "$TIMES"
g=$(ratio "$(field large maxrss_kib)" "$(field small maxrss_kib)")
verdict "bulk --no-dedupe memory (4x input / 1x input)" "$g" "$GROWTH_LIMIT" || status=1
exit "$status"
