#!/usr/bin/env bash
# Installs the server component of a configured build tree with two prefixes that the tree was
# not configured for, each into a staging folder (DESTDIR), and checks that the unit, the
# configuration files and the manual page follow the prefix given at install time.
#
# Usage: install_test.sh BUILD_DIR
set -euo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# prefix, the program's path, the configuration folder
check() {
  local prefix=$1 bin=$2 etc=$3 dest
  dest="$work/$(tr / _ <<<"$prefix")"
  DESTDIR=$dest cmake --install "$build" --component server --prefix "$prefix" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "cmake --install --prefix $prefix failed"; return; }
  local unit="$dest$prefix/lib/systemd/system/orvale-server.service"
  [[ -f $unit ]] || { fail "$prefix: no unit at ${unit#"$dest"}"; return; }
  [[ -x $dest$bin ]] || fail "$prefix: no program at $bin"
  grep -qx "ExecStart=$bin --keys=.*" "$unit" || fail "$prefix: the unit runs $(grep ^ExecStart= "$unit")"
  grep -qx "EnvironmentFile=-$etc/default/orvale-server" "$unit" ||
    fail "$prefix: the unit reads $(grep ^EnvironmentFile= "$unit")"
  # The service reads the keys file itself, through its group, so that it follows changes.
  grep -qx "ExecStart=$bin --keys=$etc/orvale-server/keys .*" "$unit" ||
    fail "$prefix: the unit reads other keys: $(grep ^ExecStart= "$unit")"
  grep -qx "SupplementaryGroups=orvale-server" "$unit" ||
    fail "$prefix: the unit is not in the keys file's group"
  ! grep -q "^LoadCredential=keys" "$unit" || fail "$prefix: the unit hands the service a copy of the keys"
  # The manual page names the files where this installation put them.
  local page="$dest$prefix/share/man/man8/orvale-server.8"
  [[ -f $page ]] || page=$page.gz
  local text
  text=$(zcat -f "$page" 2>/dev/null || true)
  grep -qF "$etc/orvale\-server/keys" <<<"$text" || fail "$prefix: orvale-server(8) names other keys files"
  grep -qF "$prefix/lib/systemd/system/orvale\-server.service" <<<"$text" ||
    fail "$prefix: orvale-server(8) names another unit"
  grep -qF "$prefix/share/doc/orvale-server/server.md" <<<"$text" ||
    fail "$prefix: orvale-server(8) names other documentation"
  [[ -f $dest$etc/default/orvale-server ]] || fail "$prefix: no $etc/default/orvale-server"
  [[ $(stat -c %a "$dest$etc/orvale-server/keys" 2>/dev/null) == 640 ]] ||
    fail "$prefix: no $etc/orvale-server/keys of mode 0640"
  # Nothing of another prefix, the configured one included.
  local others
  others=$(cd "$dest" && find . -path "./${prefix#/}" -prune -o -path ".${etc}" -prune -o -type f -print)
  [[ -z $others ]] || fail "$prefix: files outside $prefix and $etc: $others"
}

check /usr /usr/bin/orvale-server /etc
check /srv/orvale /srv/orvale/bin/orvale-server /srv/orvale/etc
((failures == 0)) || exit 1
echo "the unit, the configuration files and the manual page follow the install-time prefix"
