#!/usr/bin/env bash
# Checks the names in lib/, cmd/ and server/cmd/ against the scheme in .clang-tidy (clang-tidy's
# identifier-naming check), using the debug build's compile commands. Only naming findings
# count: clang 16 reads the code with libstdc++ 12, whose <expected> it is told it may use.
# Installs what it needs, so a fresh machine works.
set -euo pipefail
cd "$(dirname "$0")/.."
bash "$(dirname "$0")/apt-install.sh" clang-tidy-16
[[ -f build/debug/compile_commands.json ]] || cmake --preset debug >/dev/null
found=$(git ls-files 'lib/*.cpp' 'cmd/*.cpp' 'server/cmd/*.cpp' | grep -v '_windows\.cpp$' |
  xargs -P "$(nproc)" -n 8 clang-tidy-16 -p build/debug --quiet \
    --extra-arg=-std=c++2b --extra-arg=-D__cpp_concepts=202002L \
    --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-macro-redefined 2>/dev/null |
  grep 'readability-identifier-naming' | sort -u || true)
if [[ -n $found ]]; then
  echo "$found" >&2
  echo "names that do not follow .clang-tidy's scheme (see docs/architecture.md, Style)" >&2
  exit 1
fi
echo "names: all follow the scheme"
