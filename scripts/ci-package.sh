#!/usr/bin/env bash
# CI: the packager's path. Builds the system preset, makes the Debian packages with CPack, checks
# them with lintian, installs them with apt, uses what they installed (programs, manual pages in
# both languages, completions, the systemd unit) and removes them again. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
tools=(lintian man-db groff-base bash-completion systemd file)
bash "$(dirname "$0")/apt-install.sh" "${tools[@]}"

# The packager build needs no network (README, "Packager build"). Where the machine allows a
# network namespace, the build runs in one of its own with no interface up, so a step that
# reached out for anything would fail here.
offline=()
if unshare --net true 2>/dev/null; then
  offline=(unshare --net)
else
  echo "no network namespace on this machine: the packager build runs with the network" >&2
fi
rm -rf build/system/packages
"${offline[@]}" cmake --preset system
"${offline[@]}" cmake --build --preset system
"${offline[@]}" cpack --preset system
debs=("$PWD"/build/system/packages/*.deb)
((${#debs[@]} == 2)) || { echo "expected two packages, got: ${debs[*]}" >&2; exit 1; }
for deb in "${debs[@]}"; do
  echo "== $(basename "$deb")"
  dpkg-deb --field "$deb" Package Version Depends
done

# No errors and no warnings. An accepted tag goes into the package's lintian-overrides file with
# a comment saying why (packaging/deb/*/lintian-overrides); informational tags are printed for a
# person to read.
lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}"

apt=(apt-get -o DPkg::Lock::Timeout=300 -y)
tmp=$(mktemp -d)
trap '"${apt[@]}" purge orvale orvale-server >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install --no-install-recommends "${debs[@]}"

version=$(dpkg-query -W -f='${Version}' orvale)
client_version=$(orvale --version)
server_version=$(orvale-server --version)
echo "$client_version; $server_version"
[[ $client_version == "orvale $version "* && $server_version == "orvale-server $version "* ]]

# Every manual page renders without a warning, in English and in Chinese, at the widths people
# read them at.
for page in orvale orvale-bulk orvale-server; do
  for lang in C zh_CN; do
    file=$(LANGUAGE= LC_ALL=C.UTF-8 man -w -L "$lang" "$page")
    [[ $lang == C || $file == */zh_CN/* ]] || { echo "no Chinese page of $page" >&2; exit 1; }
    for width in 80 100; do
      warnings=$(LC_ALL=C.UTF-8 MANWIDTH=$width man --warnings -E UTF-8 -l -Tutf8 -Z "$file" 2>&1 >/dev/null)
      [[ -z $warnings ]] || { echo "$file at width $width: $warnings" >&2; exit 1; }
    done
    echo "man page $file: no warnings"
  done
done

# The completions are found where each shell looks for them.
bash -c 'source /usr/share/bash-completion/bash_completion
         __load_completion orvale && complete -p orvale && __load_completion orvale-server &&
         complete -p orvale-server'
zsh -f -c 'autoload -U compinit && compinit -u -d "$1/zcompdump" &&
           [[ ${_comps[orvale]} == _orvale && ${_comps[orvale-server]} == _orvale-server ]]' _ "$tmp"
# (fish without a configuration has no completion path at all, so give it an empty one instead)
fish_out=$(XDG_CONFIG_HOME=$tmp fish -c 'complete -C "orvale --js"; complete -C "orvale-server --tls-c"')
grep -q '^--json' <<<"$fish_out"
grep -q '^--tls-cert' <<<"$fish_out"

# The unit and the files it reads.
# verify reports a setting it ignores (a misspelt value, say) but exits 0: any output fails.
units=(/lib/systemd/system/orvale-server.service /lib/systemd/system/orvale-update-data.{service,timer})
verify=$(systemd-analyze verify "${units[@]}" 2>&1)
[[ -z $verify ]] || { echo "$verify" >&2; exit 1; }
# The package carries the city data's updater, never the data.
if dpkg-deb -c build/system/packages/orvale-server_*.deb | grep -i '\.mmdb$'; then
  echo "the package carries location data" >&2
  exit 1
fi
status=0
orvale-update-data --help 2>"$tmp/usage" || status=$?
if [[ $status != 2 ]] || ! grep -q 'orvale-update-data \[目录\]' "$tmp/usage"; then
  echo "orvale-update-data gave no usage line (status $status)" >&2
  exit 1
fi
{ orvale-server install-data 2>&1 || true; } | grep -q 'install-data 目录 文件'

# Root writes the keys, the service reads them through its group, nobody else sees them; the
# unit gives the service that group and the real file, so a change needs no restart.
[[ $(stat -c '%a %U %G' /etc/orvale-server/keys) == "640 root orvale-server" ]]
getent group orvale-server >/dev/null
[[ $(dpkg-statoverride --list /etc/orvale-server/keys) == "root orvale-server 640 /etc/orvale-server/keys" ]]
grep -qx 'SupplementaryGroups=orvale-server' /lib/systemd/system/orvale-server.service
grep -q '^ExecStart=/usr/bin/orvale-server --keys=/etc/orvale-server/keys ' /lib/systemd/system/orvale-server.service
# keys new, as an operator runs it on the packaged file, keeps the file's group and mode.
orvale-server keys new --keys /etc/orvale-server/keys --label ci >/dev/null
[[ $(stat -c '%a %U %G' /etc/orvale-server/keys) == "640 root orvale-server" ]]
orvale-server keys revoke ci --keys /etc/orvale-server/keys
conffiles=$(dpkg-query -W -f='${Conffiles}\n' orvale-server)
grep -q ' /etc/orvale-server/keys ' <<<"$conffiles"
grep -q ' /etc/default/orvale-server ' <<<"$conffiles"

"${apt[@]}" purge orvale orvale-server
trap 'rm -rf "$tmp"' EXIT
if dpkg-statoverride --list /etc/orvale-server/keys; then
  echo "the purge left the keys file's override behind" >&2
  exit 1
fi
if command -v orvale >/dev/null || [[ -e /lib/systemd/system/orvale-server.service ]]; then
  echo "the packages left files behind" >&2
  exit 1
fi
echo "package checks passed"
