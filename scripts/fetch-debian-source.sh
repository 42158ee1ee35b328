#!/usr/bin/env bash
# Fetches one of Debian's source packages, with Debian's patches (security fixes) applied, for
# the libraries this project compiles itself: curl for the lean static libcurl of the release
# build (scripts/build-curl.sh, through scripts/fetch-curl-source.sh), curl and nghttp2 for the
# Windows build (scripts/build-windows-deps.sh). Builds never fetch anything themselves.
#
# Usage: scripts/fetch-debian-source.sh PACKAGE [DEST]   (default DEST: build/PACKAGE-source)
#   DEST/PACKAGE   the unpacked tree
#   DEST/version   its Debian version
# Fetches again when apt knows a newer source than the one in DEST. Source packages are listed
# only with a deb-src entry; when there is none, one is added beside each Debian entry (in its own
# file), which needs root.
set -euo pipefail

package=${1:?usage: fetch-debian-source.sh PACKAGE [DEST]}
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${2:-$root/build/$package-source}
mkdir -p "$dest"
dest=$(cd "$dest" && pwd)

log() { printf 'fetch-debian-source: %s\n' "$*" >&2; }

# Adds a deb-src stanza for each enabled Debian binary entry (deb822 stanzas or one-line
# entries), in a file of its own.
ensure_deb_src() {
  # grep reads to the end: with -q it would stop early, and the broken pipe would fail the test
  # under pipefail, adding the entries (and updating apt) on every run.
  if apt-cache showsrc "$package" 2>/dev/null | grep "^Package: $package\$" >/dev/null; then
    return 0
  fi
  if [[ $(id -u) -ne 0 ]]; then
    log "no deb-src entry for $package and not root: run scripts/install-deps.sh as root"
    exit 1
  fi
  local out=/etc/apt/sources.list.d/orvale-deb-src.sources
  log "adding deb-src entries in $out"
  : >"$out.tmp"
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$f" && "$f" != "$out" ]] || continue
    # One stanza per record; keep those of type deb signed by Debian's archive key.
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        deb = 0; debian = 0; body = ""
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          if (line ~ /^Types:/) { if (line ~ /[ \t]deb([ \t]|$)/) deb = 1; line = "Types: deb-src" }
          if (line ~ /^Signed-By:.*debian-archive-keyring/) debian = 1
          if (line ~ /^Enabled:[ \t]*no/) deb = 0
          body = body line "\n"
        }
        if (deb && debian) printf "%s\n", body
      }' "$f" >>"$out.tmp"
  done
  if [[ -f /etc/apt/sources.list ]]; then
    # One-line format: "deb [opts] URI suite components" becomes a deb822 stanza.
    awk '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        if (uri ~ /debian/) printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n", uri, suite, comps
      }' /etc/apt/sources.list >>"$out.tmp"
  fi
  if [[ ! -s "$out.tmp" ]]; then
    rm -f "$out.tmp"
    log "found no Debian entry to mirror as deb-src"
    exit 1
  fi
  mv "$out.tmp" "$out"
  apt-get update >&2
}

ensure_deb_src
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
