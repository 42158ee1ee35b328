# shellcheck shell=bash disable=SC2034  # sets variables for the scripts that source it
# Shared parts of the benchmark scripts; sourced, not run.
#
# Settings (environment):
#   ORVALE_BUILD_DIR  build tree of the binary under test (default: build/release)
#   ORVALE_BIN        the client under test (default: $ORVALE_BUILD_DIR/orvale)
#   BENCH_SERVICE     command that starts the lookup service; "--listen 127.0.0.1:0" is appended
#                     and it must print its http(s)://127.0.0.1:PORT address on stderr. Default:
#                     the build's orvale-server without limits, else bench/stub_server.
#   BENCH_KEY         API key the service accepts (default: demo-key)
#   BENCH_TOOLS_DIR   where spawn_timer and stub_server are found or built
#                     (default: $ORVALE_BUILD_DIR/bench)
# Everything runs on loopback; every process a script starts is stopped when it exits.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO_ROOT=$(cd "$BENCH_DIR/.." && pwd)
ORVALE_BUILD_DIR=${ORVALE_BUILD_DIR:-$REPO_ROOT/build/release}
ORVALE_BIN=${ORVALE_BIN:-$ORVALE_BUILD_DIR/orvale}
BENCH_KEY=${BENCH_KEY:-demo-key}
BENCH_TOOLS_DIR=${BENCH_TOOLS_DIR:-$ORVALE_BUILD_DIR/bench}

BENCH_TMP=$(mktemp -d "${TMPDIR:-/tmp}/orvale-bench.XXXXXX")
BENCH_SERVICE_PID=""

bench_cleanup() {
  if [[ -n "$BENCH_SERVICE_PID" ]] && kill -0 "$BENCH_SERVICE_PID" 2>/dev/null; then
    kill "$BENCH_SERVICE_PID" 2>/dev/null || true
    wait "$BENCH_SERVICE_PID" 2>/dev/null || true
  fi
  rm -rf "$BENCH_TMP"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

die() {
  printf '%s: %s\n' "$(basename "$0")" "$*" >&2
  exit 2
}

# Builds the helpers once when no CMake build (ORVALE_BUILD_BENCH=ON) provided them.
bench_tools() {
  mkdir -p "$BENCH_TOOLS_DIR"
  if [[ ! -x "$BENCH_TOOLS_DIR/spawn_timer" || "$BENCH_DIR/spawn_timer.c" -nt "$BENCH_TOOLS_DIR/spawn_timer" ]]; then
    cc -O2 -o "$BENCH_TOOLS_DIR/spawn_timer" "$BENCH_DIR/spawn_timer.c" || die "cannot build spawn_timer"
  fi
  SPAWN_TIMER=$BENCH_TOOLS_DIR/spawn_timer
}

bench_stub_server() {
  if [[ ! -x "$BENCH_TOOLS_DIR/stub_server" || "$BENCH_DIR/stub_server.cpp" -nt "$BENCH_TOOLS_DIR/stub_server" ]]; then
    # shellcheck disable=SC2046  # pkg-config prints several words on purpose
    c++ -std=c++23 -O2 -o "$BENCH_TOOLS_DIR/stub_server" "$BENCH_DIR/stub_server.cpp" \
      $(pkg-config --cflags --libs cpp-httplib) -pthread || die "cannot build stub_server"
  fi
  echo "$BENCH_TOOLS_DIR/stub_server"
}

# Starts the service on a free loopback port and sets SERVICE_URL.
start_service() {
  local cmd=${BENCH_SERVICE:-}
  if [[ -z "$cmd" ]]; then
    if [[ -x "$ORVALE_BUILD_DIR/server/orvale-server" ]]; then
      cmd="$ORVALE_BUILD_DIR/server/orvale-server --daily-limit 0 --rate-limit 0"
    else
      cmd=$(bench_stub_server) || exit 2
    fi
  fi
  local log=$BENCH_TMP/service.log
  # shellcheck disable=SC2086  # the command is a word list on purpose
  ORVALE_SERVER_KEYS=$BENCH_KEY $cmd --listen 127.0.0.1:0 </dev/null >/dev/null 2>"$log" &
  BENCH_SERVICE_PID=$!
  local i
  for ((i = 0; i < 200; i++)); do
    SERVICE_URL=$(grep -oE 'https?://127\.0\.0\.1:[0-9]+' "$log" | head -n1 || true)
    [[ -n "$SERVICE_URL" ]] && break
    kill -0 "$BENCH_SERVICE_PID" 2>/dev/null || { cat "$log" >&2; die "service did not start: $cmd"; }
    sleep 0.05
  done
  [[ -n "$SERVICE_URL" ]] || { cat "$log" >&2; die "service printed no address: $cmd"; }
  SERVICE_NAME=$(basename "${cmd%% *}")
  printf 'service: %s at %s\n' "$SERVICE_NAME" "$SERVICE_URL"
}

# The environment both peers run in: no proxy, no user configuration, the service's address.
bench_environment() {
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY \
    REQUEST_METHOD ORVALE_CONFIG ORVALE_TIMEOUT
  mkdir -p "$BENCH_TMP/home"
  export HOME=$BENCH_TMP/home XDG_CONFIG_HOME=$BENCH_TMP/home/.config
  export ORVALE_URL=${SERVICE_URL:-} ORVALE_API_KEY=$BENCH_KEY
}

# The User-Agent the client sends, so that curl sends the same.
orvale_user_agent() {
  local v
  v=$("$ORVALE_BIN" --version) || die "$ORVALE_BIN --version failed"
  echo "orvale/${v#orvale }"
}

# field LABEL NAME: a value from spawn_timer's output in $TIMES.
field() {
  awk -v label="$1" -v name="$2" '$1 == label {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) print kv[2] } }' <<<"$TIMES"
}

# verdict NAME RATIO LIMIT: prints the line and returns 0 when RATIO <= LIMIT.
verdict() {
  if awk -v r="$2" -v l="$3" 'BEGIN { exit !(r <= l) }'; then
    printf '%s: ratio %s (limit %s): PASS\n' "$1" "$2" "$3"
  else
    printf '%s: ratio %s (limit %s): FAIL\n' "$1" "$2" "$3"
    return 1
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
