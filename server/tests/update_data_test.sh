#!/usr/bin/env bash
# orvale-update-data against a stand-in for npm that serves packages made here, so that no
# network is needed: it fetches only a newer version, checks the tarball's hash and the files,
# and leaves the files in place alone whenever anything is wrong.
#
# Usage: update_data_test.sh SOURCE_DIR SERVER_BINARY
set -euo pipefail
src=$1
export ORVALE_SERVER=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
update=$src/server/dist/orvale-update-data
write=$src/server/tests/fixtures/write-dated-mmdb.pl
data=$work/data
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# npm as the updater uses it: view VERSION / view PKG@V dist.integrity / pack PKG@V. It serves
# $work/registry/PKG.tgz as version $work/registry/version, with the hash in .../integrity.
mkdir -p "$work/bin" "$work/registry"
cat >"$work/bin/npm" <<'NPM'
#!/usr/bin/env bash
set -euo pipefail
registry=$(dirname "$0")/../registry
echo "$*" >>"$registry/calls"
version=$(cat "$registry/version")
[[ $version == unreachable ]] && { echo "npm ERR! network request failed" >&2; exit 1; }
case "$1 ${3:-}" in
  "view version") echo "$version" ;;
  "view dist.integrity") cat "$registry/integrity" ;;
  "pack "*)
    cp "$registry/package.tgz" "dbip-city-mmdb-$version.tgz"
    echo "dbip-city-mmdb-$version.tgz" ;;
  *) echo "npm stand-in: unexpected $*" >&2; exit 1 ;;
esac
NPM
chmod +x "$work/bin/npm"
export PATH=$work/bin:$PATH

# publish VERSION BUILD [tamper|link]: a package whose two files were built at BUILD.
publish() {
  local p=$work/pkg/package
  rm -rf "$work/pkg" && mkdir -p "$p"
  perl "$write" "$p/dbip-city-ipv4.mmdb" flat 'city ipv4' "$2" Hangzhou
  perl "$write" "$p/dbip-city-ipv6.mmdb" flat 'city ipv6' "$2" Hangzhou
  if [[ ${3:-} == link ]]; then
    rm "$p/dbip-city-ipv4.mmdb" && ln -s /etc/passwd "$p/dbip-city-ipv4.mmdb"
  fi
  tar -czf "$work/registry/package.tgz" -C "$work/pkg" package
  echo "sha512-$(openssl dgst -sha512 -binary "$work/registry/package.tgz" | base64 -w0)" \
    >"$work/registry/integrity"
  [[ ${3:-} == tamper ]] && echo tampered >>"$work/registry/package.tgz"
  echo "$1" >"$work/registry/version"
  : >"$work/registry/calls"
}

# run NAME STATUS WANTED_VERSION: runs the updater and checks its status and what DIR holds.
run() {
  local status=0
  "$update" "$data" >"$work/out" 2>&1 || status=$?
  [[ $status == "$2" ]] || fail "$1: status $status, not $2: $(cat "$work/out")"
  [[ $(cat "$data/VERSION" 2>/dev/null) == "$3" ]] || fail "$1: VERSION is not $3"
  if ls -a "$data" | grep -q '^\.incoming'; then fail "$1: left its work folder behind"; fi
}

built() { perl -e 'print((stat shift)[1])' "$data/dbip-city-ipv4.mmdb"; }

publish 1.0.1 1780000000
run "first fetch" 0 1.0.1
[[ -f $data/dbip-city-ipv4.mmdb && -f $data/dbip-city-ipv6.mmdb ]] || fail "first fetch: no files"
first=$(built)

publish 1.0.1 1780000000
run "same version" 0 1.0.1
grep -q '^pack' "$work/registry/calls" && fail "same version: fetched again"
grep -q '已是最新' "$work/out" || fail "same version: $(cat "$work/out")"

echo unreachable >"$work/registry/version"
run "registry unreachable" 1 1.0.1
grep -q '无法从 npm 仓库查询' "$work/out" || fail "registry unreachable: $(cat "$work/out")"

publish 1.0.1 1780000000
rm "$data/dbip-city-ipv6.mmdb"
run "a file gone" 0 1.0.1
[[ -f $data/dbip-city-ipv6.mmdb ]] || fail "a file gone: not fetched again"

publish 1.0.2 1782000000 tamper
run "hash differs" 1 1.0.1
grep -q 'sha512' "$work/out" || fail "hash differs: $(cat "$work/out")"

publish 1.0.2 1770000000
run "older build" 1 1.0.1
grep -q '更旧' "$work/out" || fail "older build: $(cat "$work/out")"

publish 1.0.2 1782000000 link
run "a link in the package" 1 1.0.1
grep -q '不是普通文件' "$work/out" || fail "a link: $(cat "$work/out")"
[[ $(built) == "$first" ]] || fail "a refused package changed the files in place"

publish 1.0.2 1782000000
run "newer" 0 1.0.2
[[ $(built) != "$first" ]] || fail "newer: the file in place was not replaced"

((failures == 0)) || exit 1
echo "orvale-update-data: all cases passed"
