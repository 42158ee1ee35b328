#!/usr/bin/env bash
# Start-up cost: `orvale --version` against /bin/true, interleaved run by run.
# Target: the median wall time of orvale at most 1.3 times that of /bin/true.
# Settings: RUNS (default 1000), WARMUP (default 50); see lib.sh for the rest.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-1000}
WARMUP=${WARMUP:-50}
LIMIT=1.3

[[ -x "$ORVALE_BIN" ]] || die "no client at $ORVALE_BIN (build the release preset first)"
bench_tools
"$ORVALE_BIN" --version >/dev/null || die "$ORVALE_BIN --version failed"

TIMES=$("$SPAWN_TIMER" -n "$RUNS" -w "$WARMUP" -- \
  true /bin/true ::: \
  orvale "$ORVALE_BIN" --version)
echo "$TIMES"
r=$(ratio "$(field orvale median)" "$(field true median)")
printf 'mean ratio %s (reported, not judged)\n' "$(ratio "$(field orvale mean)" "$(field true mean)")"
verdict "startup (orvale --version / true, median)" "$r" "$LIMIT"
