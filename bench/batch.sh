#!/usr/bin/env bash
# Many addresses: `orvale` with 50,000 addresses (500 POSTs of 100 over one kept-alive
# connection) against one curl process sending the same 500 bodies over one connection (a
# config file of 500 transfers joined by "next"), interleaved run by run.
# Targets: the median wall time of orvale at most that of curl, and orvale's peak
# resident memory under 32 MiB.
# Settings: RUNS (default 11), WARMUP (default 1), COUNT (default 50000); see lib.sh.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-11}
WARMUP=${WARMUP:-1}
COUNT=${COUNT:-50000}
LIMIT=1.00
MEMORY_LIMIT_KIB=$((32 * 1024))

[[ -x "$ORVALE_BIN" ]] || die "no client at $ORVALE_BIN (build the release preset first)"
bench_tools
start_service
bench_environment
ua=$(orvale_user_agent)
url="$SERVICE_URL/api/v1/lookup"

# Public IPv4 addresses spread over many networks, the same every run.
addrs=$BENCH_TMP/addresses.txt
awk -v n="$COUNT" 'BEGIN { for (i = 0; i < n; i++)
  printf "%d.%d.%d.%d\n", 1 + (i * 7919) % 223, (i * 31) % 256, (i * 17) % 256, 1 + i % 254 }' >"$addrs"

# The bodies the client sends (compact JSON, 100 addresses each) and a curl config that sends
# them one after another on one connection, with the client's headers.
mkdir -p "$BENCH_TMP/bodies"
awk -v dir="$BENCH_TMP/bodies" '
  { k = int((NR - 1) / 100); f = sprintf("%s/%04d.json", dir, k)
    printf "%s\"%s\"", (NR - 1) % 100 ? "," : "{\"ips\":[", $0 > f
    if (NR % 100 == 0) { printf "]}" > f; close(f) } }
  END { if (NR % 100) { printf "]}" > f; close(f) } }' "$addrs"
config=$BENCH_TMP/curl.config
for body in "$BENCH_TMP"/bodies/*.json; do
  cat <<CFG
url = "$url"
compressed
header = "Accept-Encoding: gzip"
header = "Accept: application/json"
header = "Authorization: Bearer $BENCH_KEY"
header = "User-Agent: $ua"
header = "Content-Type: application/json"
header = "Expect:"
data-binary = "@$body"
output = "/dev/null"
next
CFG
done | sed '$d' >"$config"
nbodies=$(find "$BENCH_TMP/bodies" -name "*.json" | wc -l)
curl_cmd=(curl -q -s -f -K "$config")

# Plumbing checks before timing: curl used one connection for all bodies, the client printed
# one line per address.
sed 's|^next$|write-out = "%{num_connects}\\n"\nnext|' "$config" >"$config.check"
printf '%s\n' 'write-out = "%{num_connects}\n"' >>"$config.check"
connects=$(curl -q -s -f -K "$config.check" | awk '{ s += $1 } END { print s }')
printf 'curl: %s bodies, %s connection(s)\n' "$nbodies" "$connects"
mapfile -t addr_list <"$addrs"
if ! "$ORVALE_BIN" "${addr_list[@]}" >"$BENCH_TMP/orvale.out" 2>"$BENCH_TMP/orvale.err"; then
  printf 'orvale failed: %s\n' "$(head -c 300 "$BENCH_TMP/orvale.err")"
  verdict "batch (orvale / curl, median)" "inf" "$LIMIT"
fi
lines=$(wc -l <"$BENCH_TMP/orvale.out")
((lines >= COUNT)) || die "orvale printed $lines lines for $COUNT addresses"

TIMES=$("$SPAWN_TIMER" -n "$RUNS" -w "$WARMUP" -- \
  curl "${curl_cmd[@]}" ::: \
  orvale "$ORVALE_BIN" "@@$addrs")
echo "$TIMES"
status=0
r=$(ratio "$(field orvale median)" "$(field curl median)")
printf 'mean ratio %s (reported, not judged)\n' "$(ratio "$(field orvale mean)" "$(field curl mean)")"
verdict "batch (orvale / curl, median)" "$r" "$LIMIT" || status=1
rss=$(field orvale maxrss_kib)
if ((rss < MEMORY_LIMIT_KIB)); then
  printf 'batch peak memory: %s KiB (limit %s KiB): PASS\n' "$rss" "$MEMORY_LIMIT_KIB"
else
  printf 'batch peak memory: %s KiB (limit %s KiB): FAIL\n' "$rss" "$MEMORY_LIMIT_KIB"
  status=1
fi
exit "$status"
