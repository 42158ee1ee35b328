#!/usr/bin/env bash
# Fetches one of Debian's source packages, with Debian's patches applied, for the libraries that
# the Windows build compiles itself (scripts/build-windows-deps.sh). Like the curl source of the
# lean libcurl, it is fetched here and never by a build.
#
# Usage: scripts/fetch-debian-source.sh PACKAGE [DEST]   (default DEST: build/PACKAGE-source)
#   DEST/PACKAGE   the unpacked tree
#   DEST/version   its Debian version
# Fetches again when apt knows a newer source than the one in DEST. The deb-src entries are the
# ones scripts/fetch-curl-source.sh adds when there are none.
set -euo pipefail

package=${1:?usage: fetch-debian-source.sh PACKAGE [DEST]}
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${2:-$root/build/$package-source}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

log() { printf 'fetch-debian-source: %s\n' "$*" >&2; }

if ! apt-cache showsrc "$package" 2>/dev/null | grep "^Package: $package\$" >/dev/null; then
  bash "$root/scripts/fetch-curl-source.sh"  # adds the deb-src entries
fi
want=$(apt-cache showsrc "$package" | awk '$1 == "Version:" { print $2 }' | sort -V | tail -n1)
have=$(cat "$dest/version" 2>/dev/null || true)
if [[ -n "$want" && "$want" == "$have" && -f "$dest/$package/CMakeLists.txt" ]]; then
  exit 0
fi

log "fetching Debian's $package source package $want"
work="$dest/tmp"
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt-get source --only-source "$package=$want" >&2)
tree=$(find "$work" -maxdepth 1 -type d -name "$package-*" | head -n1)
[[ -n "$tree" && -f "$tree/CMakeLists.txt" ]] || { log "no $package source tree in $work"; exit 1; }
rm -rf "${dest:?}/$package"
mv "$tree" "$dest/$package"
rm -rf "$work"
echo "$want" >"$dest/version"
log "unpacked in $dest/$package"
