#!/usr/bin/env bash
# Checks what the documentation quotes of the programs against the programs themselves, where
# that is cheap: every start-up line of orvale-server shown in the README, docs/ and the manual
# sources has the shape of the one the binary prints (the version, addresses, paths, date, key
# count, quota store and the MMDB files given may differ; the words and their order may not);
# every option of `orvale-server --help` is in the README's list and docs/server.md's table, and
# every path the service answers (lib/server/handler.h) is in both, and in both manual pages.
#
# Usage: docs_test.sh SOURCE_DIR SERVER_BINARY
set -euo pipefail

src=$1 server=$(realpath "$2")
work=$(mktemp -d)
pid=
trap '[[ -n $pid ]] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# The start-up line's fields, each replaced by a placeholder.
shape() {
  grep -o 'orvale-server [^ ]* ([^)]*) 正在监听 [^"]*配额存于 [^）]*）' |
    sed -E 's/^orvale-server [^ ]+ \([^)]*\)/orvale-server VERSION (COMMIT)/
            s/正在监听 [^（]+（/正在监听 URL（/
            s/数据库 [^，]+，/数据库 DB，/
            s/生成于 [^，]+，/生成于 DATE，/
            s/，MMDB 文件 [^，]+，/，/
            s/[0-9]+ 个密钥/N 个密钥/
            s/配额存于 [^）]+）/配额存于 STATE）/'
}

ORVALE_SERVER_KEYS=k "$server" --listen 127.0.0.1:0 --state memory 2>"$work/log" &
pid=$!
for _ in $(seq 100); do
  grep -q '正在监听' "$work/log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
want=$(shape <"$work/log" | head -1)
[[ -n $want ]] || { echo "orvale-server printed no start-up line:" >&2; cat "$work/log" >&2; exit 1; }

failures=0 checked=0
while IFS= read -r -d '' file; do
  while IFS=: read -r line text; do
    checked=$((checked + 1))
    got=$(shape <<<"$text" || true)
    if [[ $got != "$want" ]]; then
      echo "FAIL: ${file#"$src"/}:$line shows a start-up line unlike the binary's" >&2
      echo "  docs:   ${got:-$text}" >&2
      echo "  binary: $want" >&2
      failures=$((failures + 1))
    fi
  done < <(grep -n '正在监听 ' "$file" || true)
done < <(find "$src/README.md" "$src/docs" -type f \( -name '*.md' -o -name '*.in' \) -print0)
((checked > 0)) || { echo "no start-up line found in the documentation" >&2; exit 1; }

# The options, as the usage text lists them ("  --name VALUE   text", "  -h, --help   text").
options=$("$server" --help 2>&1 | sed -nE 's/^ +(-[A-Za-z0-9], )?(--[a-z0-9-]+).*/\2/p' | sort -u)
[[ $(wc -l <<<"$options") -gt 10 ]] || { echo "found no options in orvale-server --help" >&2; exit 1; }
readme=$(sed -n '/^## The bundled service/,/^## /p' "$src/README.md")
table=$(sed -n '/^## Options/,/^## /p' "$src/docs/server.md")
for o in $options; do
  grep -qF -- "\`$o" <<<"$readme" || { echo "FAIL: README's orvale-server section lacks $o" >&2; failures=$((failures + 1)); }
  grep -E '^\|' <<<"$table" | grep -qF -- "\`$o" || { echo "FAIL: docs/server.md's option table lacks $o" >&2; failures=$((failures + 1)); }
done
paths=$(sed -nE 's/^inline constexpr std::string_view k[A-Za-z]+Path = "(\/[^"]*)";.*/\1/p' \
  "$src/lib/server/handler.h")
[[ $(wc -l <<<"$paths") -ge 4 ]] || { echo "found no paths in lib/server/handler.h" >&2; exit 1; }
for p in $paths; do
  for doc in README.md docs/server.md docs/man/orvale-server.8.in docs/man/zh_CN/orvale-server.8.in; do
    grep -qF -- "$p" "$src/$doc" || { echo "FAIL: $doc never mentions $p" >&2; failures=$((failures + 1)); }
  done
done
((failures == 0)) || exit 1
echo "$checked start-up line(s) in the documentation match the binary's; $(wc -l <<<"$options") options and $(wc -l <<<"$paths") paths documented"
