#!/usr/bin/env bash
# orvale-bulk over https, where its requests share one HTTP/2 connection: COUNT random addresses
# from a file, JSON lines to /dev/null, against the service with a throw-away certificate, timed
# against a peer in the same interleaved run. The peer is ORVALE_BULK_PEER (another build of
# orvale-bulk, such as one from before a change) with the same options, or else this build with
# one request at a time. Also prints how many connections the service saw for one run.
# Settings: RUNS (default 3), COUNT (default 200000), PARALLEL (default 4), ORVALE_BULK_PEER;
# ORVALE_BULK_BIN (default $ORVALE_BUILD_DIR/orvale-bulk); see lib.sh for the rest.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-3}
COUNT=${COUNT:-200000}
PARALLEL=${PARALLEL:-4}
ORVALE_BULK_BIN=${ORVALE_BULK_BIN:-$ORVALE_BUILD_DIR/orvale-bulk}
ORVALE_BULK_PEER=${ORVALE_BULK_PEER:-}

[[ -x "$ORVALE_BULK_BIN" ]] || die "no orvale-bulk at $ORVALE_BULK_BIN"
[[ -x "$ORVALE_BUILD_DIR/server/orvale-server" ]] || die "no orvale-server in $ORVALE_BUILD_DIR"
command -v openssl >/dev/null || die "openssl is needed for the throw-away certificate"
bench_tools

tls=$BENCH_TMP/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$tls/key.pem" -out "$tls/cert.pem" 2>/dev/null || die "openssl could not make a certificate"
BENCH_SERVICE="$ORVALE_BUILD_DIR/server/orvale-server --daily-limit 0 --rate-limit 0 --state memory
  --tls-cert $tls/cert.pem --tls-key $tls/key.pem"
start_service
# Every address is the service's to answer, in every run: the local cache would answer the runs
# after the first. Any cache a peer keeps stays out of the user's own.
export XDG_CACHE_HOME=$BENCH_TMP/cache
bench_environment
export SSL_CERT_FILE=$tls/cert.pem

addrs=$BENCH_TMP/addresses.txt
awk -v n="$COUNT" 'BEGIN { srand(1); for (i = 0; i < n; i++)
  printf "%d.%d.%d.%d\n", 1 + int(rand() * 223), int(rand() * 256), int(rand() * 256), 1 + int(rand() * 254) }' >"$addrs"

# One run first: every address answered, and the connections it used according to the service's
# request log (one peer address and port per connection).
log=$BENCH_TMP/service.log
before=$(wc -l <"$log")
lines=$("$ORVALE_BULK_BIN" -q --no-cache -p "$PARALLEL" --format jsonl "$addrs" | wc -l)
((lines == COUNT)) || die "orvale-bulk wrote $lines lines for $COUNT addresses"
tail -n +"$((before + 1))" "$log" | grep '"event":"request"' >"$BENCH_TMP/requests" || true
printf 'one run: %s requests over %s connection(s), protocols: %s\n' \
  "$(wc -l <"$BENCH_TMP/requests")" \
  "$(grep -o '"peer":"[^"]*"' "$BENCH_TMP/requests" | sort -u | wc -l)" \
  "$(grep -o '"protocol":"[^"]*"' "$BENCH_TMP/requests" | sort -u | cut -d'"' -f4 | paste -sd,)"

if [[ -n "$ORVALE_BULK_PEER" ]]; then
  peer=(peer "$ORVALE_BULK_PEER" -q -p "$PARALLEL" --format jsonl "$addrs")
else
  peer=(one-at-a-time "$ORVALE_BULK_BIN" -q --no-cache -p 1 --format jsonl "$addrs")
fi
TIMES=$("$SPAWN_TIMER" -n "$RUNS" -w 0 -- \
  orvale-bulk "$ORVALE_BULK_BIN" -q --no-cache -p "$PARALLEL" --format jsonl "$addrs" ::: "${peer[@]}")
echo "$TIMES"
printf 'throughput: orvale-bulk %s addresses/s, %s %s addresses/s (ratio of medians %s)\n' \
  "$(awk -v n="$COUNT" -v t="$(field orvale-bulk median)" 'BEGIN { printf "%d", n / t * 1000 }')" \
  "${peer[0]}" \
  "$(awk -v n="$COUNT" -v t="$(field "${peer[0]}" median)" 'BEGIN { printf "%d", n / t * 1000 }')" \
  "$(ratio "$(field orvale-bulk median)" "$(field "${peer[0]}" median)")"
