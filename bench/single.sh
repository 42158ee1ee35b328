#!/usr/bin/env bash
# One lookup: `orvale ADDRESS` against `curl -s` sending the same GET with the same headers to
# the same loopback service, whole processes interleaved run by run (start-up counts).
# Target: the median wall time of orvale at most 0.3 times that of curl.
# Settings: RUNS (default 300), WARMUP (default 20), BENCH_IP (default 1.0.1.1); see lib.sh.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-300}
WARMUP=${WARMUP:-20}
BENCH_IP=${BENCH_IP:-1.0.1.1}
LIMIT=0.3

[[ -x "$ORVALE_BIN" ]] || die "no client at $ORVALE_BIN (build the release preset first)"
bench_tools
start_service
bench_environment
ua=$(orvale_user_agent)
url="$SERVICE_URL/api/v1/lookup?ip=$BENCH_IP"
# The client sends Accept-Encoding: gzip and decodes gzip answers; so does curl with these two
# (--compressed alone would also offer br and zstd, which the service may then choose).
curl_cmd=(curl -q -s -f --compressed -H "Accept-Encoding: gzip" -H "Accept: application/json"
  -H "Authorization: Bearer $BENCH_KEY" -H "User-Agent: $ua" "$url")

# Both must succeed and get an answer before their times mean anything.
if ! out=$("$ORVALE_BIN" "$BENCH_IP" 2>"$BENCH_TMP/orvale.err"); then
  printf 'orvale failed: %s\n' "$(cat "$BENCH_TMP/orvale.err")"
  verdict "single (orvale / curl, median)" "inf" "$LIMIT"
fi
printf 'orvale says: %s\n' "$(head -n1 <<<"$out")"
"${curl_cmd[@]}" | grep -q '"ip"' || die "curl got no lookup answer from $url"

TIMES=$("$SPAWN_TIMER" -n "$RUNS" -w "$WARMUP" -- \
  curl "${curl_cmd[@]}" ::: \
  orvale "$ORVALE_BIN" "$BENCH_IP")
echo "$TIMES"
r=$(ratio "$(field orvale median)" "$(field curl median)")
printf 'mean ratio %s (reported, not judged)\n' "$(ratio "$(field orvale mean)" "$(field curl mean)")"
verdict "single (orvale / curl, median)" "$r" "$LIMIT"
