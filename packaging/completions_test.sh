#!/usr/bin/env bash
# Checks a program's shell completions and manual pages against its own usage text: every
# option that `PROGRAM --help` lists is completed by bash, zsh and fish and described in both
# manual pages; a value is completed after exactly the options that take one, file names after
# exactly those whose value is a file (FILE / 文件); the environment variables of the usage
# text are in the manual pages; the subcommands its usage lines name are completed, each with
# the words, options and files of its own usage lines. The completions are run by the real shells.
#
# Usage: completions_test.sh PROGRAM BINARY GENERATED_DIR SECTION
#   GENERATED_DIR as packaging/generate.cmake leaves it for PROGRAM.
# Exit status: 0 in step; 1 a mismatch; 77 (skipped) when the only mismatch is options that the
# completions offer but the program does not list yet.
set -euo pipefail

program=$1 binary=$(realpath "$2") gen=$(realpath "$3") section=$4
func=_${program//-/_}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
for shell in zsh fish; do
  command -v $shell >/dev/null || { echo "$shell is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

# ---- what the usage text says ----
usage=$("$binary" --help 2>&1)  # the client writes it to standard error
declare -A takes_value=() takes_file=()
all=()
while IFS= read -r line; do
  # "  -u, --url URL   text", "      --version   text", "  --listen 地址   text": the
  # placeholder is the word after a single blank; two blanks start the description.
  [[ $line =~ ^\ +(-([A-Za-z0-9]),\ )?--([a-z0-9-]+)(\ ([^ ]+))?(\ |$) ]] || continue
  short=${BASH_REMATCH[2]} long=--${BASH_REMATCH[3]} value=${BASH_REMATCH[5]}
  names=("$long")
  [[ -n $short ]] && names+=("-$short")
  for n in "${names[@]}"; do
    all+=("$n")
    takes_value[$n]=$([[ -n $value ]] && echo 1 || echo 0)
    takes_file[$n]=$([[ $value == FILE || $value == 文件 ]] && echo 1 || echo 0)
  done
done <<<"$usage"
((${#all[@]} > 2)) || { echo "found no options in the usage text of $binary" >&2; exit 1; }
# A program whose operands are files ("[文件...]" in the usage) completes file names after its
# switches too.
operand_files=0
[[ $usage == *"[文件...]"* ]] && operand_files=1
env_vars=$(awk '/^环境变量/ { on = 1; next } on && /^ +[A-Z][A-Z0-9_]+/ { print $1 } on && /^$/ { on = 0 }' \
  <<<"$usage")
sorted() { printf '%s\n' "$@" | sort -u; }
expected=$(sorted "${all[@]}")

extra_total=""
# Compares a list of offered options with the usage text's.
compare_options() {
  local what=$1 offered=$2 missing extra
  missing=$(comm -23 <(echo "$expected") <(echo "$offered"))
  extra=$(comm -13 <(echo "$expected") <(echo "$offered") | grep . || true)
  [[ -z $missing ]] || fail "$what lacks options of the usage text:" $missing
  if [[ -n $extra ]]; then
    echo "note: $what has options the usage text does not list:" $extra >&2
    extra_total+=" $extra"
  fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch probe.pem

# ---- bash ----
bash_complete() {
  # The words of the command line; the last one is the word under the cursor.
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '"$func"'
           printf "%s\n" "${COMPREPLY[@]}"' _ "$gen/bash-completion/$program" "$program" "$@"
}
compare_options bash "$(bash_complete - | sort -u)"
for n in "${all[@]}"; do
  after=$(bash_complete "$n" -)
  if [[ ${takes_value[$n]} == 1 ]]; then
    [[ -z $after ]] || fail "bash offers options as the value of $n"
    files=$(bash_complete "$n" '')
    files_eq=$(bash_complete "$n" = pr)
    if [[ ${takes_file[$n]} == 1 ]]; then
      [[ $files == probe.pem && $files_eq == probe.pem ]] || fail "bash completes no file after $n"
    else
      grep -qx probe.pem <<<"$files" && fail "bash completes files after $n"
    fi
  elif ((operand_files)) && ! grep -qx probe.pem <<<"$(bash_complete "$n" '')"; then
    fail "bash completes no file operand after the switch $n"
  elif [[ $n != -h && $n != --help && $n != --version ]]; then
    grep -qx -- --help <<<"$after" || fail "bash offers no options after the switch $n"
  fi
done

# ---- zsh: the specs its completion function hands to _arguments ----
specs=$(zsh -f -c '_arguments() { print -rl -- "$@" }; source "$1"' _ "$gen/zsh/_$program")
offered=""
while IFS= read -r argspec; do
  argspec=${argspec#\(*\)}
  argspec=${argspec#\*}
  [[ $argspec =~ ^(-[-A-Za-z0-9]+)(=?)\[ ]] || continue
  n=${BASH_REMATCH[1]}
  offered+="$n"$'\n'
  [[ -n ${BASH_REMATCH[2]} ]] && v=1 || v=0
  [[ $argspec == *:_files ]] && f=1 || f=0
  [[ $v == "${takes_value[$n]:-$v}" ]] || fail "zsh: $n takes a value in one of usage and completion only"
  [[ $f == "${takes_file[$n]:-$f}" ]] || fail "zsh: $n completes files in one of usage and completion only"
done <<<"$specs"
compare_options zsh "$(printf '%s' "$offered" | sort -u)"

# ---- fish ----
fish_complete() {
  fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$gen/fish/$program.fish" "$1" |
    cut -f1
}
compare_options fish "$(fish_complete "$program -" | sort -u)"
for n in "${all[@]}"; do
  files=$(fish_complete "$program $n ")
  if [[ ${takes_file[$n]} == 1 ]]; then
    [[ $files == probe.pem ]] || fail "fish completes no file after $n"
  elif [[ ${takes_value[$n]} == 1 || $operand_files == 0 ]]; then
    grep -qx probe.pem <<<"$files" && fail "fish completes files after $n"
  fi
done

# ---- values the usage text spells out: the quota store's kinds ----
if [[ -n ${takes_value[--state]:-} ]]; then
  want=$'memory\nredis://\nsqlite:'
  [[ $(bash_complete --state '' | sort) == "$want" ]] || fail "bash does not offer the kinds of --state"
  [[ $(bash_complete --state me) == "memory " ]] || fail "bash does not end memory after --state"
  [[ $(fish_complete "$program --state " | sort) == "$want" ]] ||
    fail "fish does not offer the kinds of --state"
  grep -q -- '--state=.*compadd -S "" -- sqlite\\: redis\\://' <<<"$specs" ||
    fail "zsh does not offer the kinds of --state"
fi

# ---- the fields of --fields, as the program itself names them when refusing one ----
if [[ -n ${takes_value[--fields]:-} ]]; then
  known=$({ "$binary" --fields '?' </dev/null 2>&1 || true; } | sed -n 's/.*（可选 \([^）]*\)）.*/\1/p' | tr , '\n' | sort)
  if [[ -z $known ]]; then
    fail "$program --fields ? names no fields to choose from"
  else
    [[ $(bash_complete --fields '' | sort) == "$known" ]] ||
      fail "bash does not offer the fields of --fields"
    # After a comma the rest of the list, and none that is in it already.
    want=$(grep '^c' <<<"$known" | grep -vx country | sed 's/^/ip,country,/')
    [[ $(bash_complete --fields = ip,country,c | sort) == "$want" ]] ||
      fail "bash does not go on with the fields of --fields after a comma"
    [[ $(fish_complete "$program --fields " | sort) == "$known" ]] ||
      fail "fish does not offer the fields of --fields"
    [[ $(fish_complete "$program --fields ip,c" | sort) == "$(grep '^c' <<<"$known" | sed 's/^/ip,/')" ]] ||
      fail "fish does not go on with the fields of --fields after a comma"
    zsh_fields=$(grep -- '^--fields=' <<<"$specs" | sed -n 's/.*_sequence compadd - //p' | tr ' ' '\n' | sort)
    [[ $zsh_fields == "$known" ]] || fail "zsh does not offer the fields of --fields"
  fi
fi

# ---- subcommands: the words after the program on the usage text's lines; each is completed
# with the second words, options and files that its own usage lines give (in --help, and in
# what it prints when run without arguments) ----
usage_line="^(用法[：:] ?)? *$program"
subs=$(sed -nE "s/$usage_line ([a-z][a-z-]*)( .*|$)/\2/p" <<<"$usage" | sort -u)
if [[ -n $subs ]]; then
  [[ $(bash_complete '' | sort) == "$subs" ]] || fail "bash does not offer the subcommands"
  [[ $(fish_complete "$program " | sort) == "$subs" ]] || fail "fish does not offer the subcommands"
  [[ $(grep '^1:command:' <<<"$specs" | grep -oE '[a-z-]+\\:' | tr -d '\\:' | sort) == "$subs" ]] ||
    fail "zsh does not offer the subcommands"
  # The specs of a subcommand's own _arguments, for a command line of these words.
  zsh_sub_specs() {
    zsh -f -c '_arguments() { print -rl -- "$@" }; words=("${@:2}"); CURRENT=$#words; source "$1"' \
      _ "$gen/zsh/_$program" "$program" "$@"
  }
  for sub in $subs; do
    lines=$({ echo "$usage"; env -i "$binary" "$sub" 2>&1 </dev/null || true; } | grep -E "$usage_line $sub( |$)")
    seconds=$(sed -nE "s/.*$program $sub ([a-z]+(\|[a-z]+)+).*/\1/p" <<<"$lines" | tr '|' '\n' | sort -u)
    second=$(head -1 <<<"$seconds")
    if [[ -n $seconds ]]; then
      [[ $(bash_complete "$sub" '' | sort) == "$seconds" ]] || fail "bash does not offer the words after $sub"
      [[ $(fish_complete "$program $sub " | sort) == "$seconds" ]] ||
        fail "fish does not offer the words after $sub"
      [[ $(zsh_sub_specs "$sub" '' | sed -n "s/^1:$sub:(\(.*\))\$/\1/p" | tr ' ' '\n' | sort) == "$seconds" ]] ||
        fail "zsh does not offer the words after $sub"
    fi
    if grep -q "$sub .*文件\.\.\." <<<"$lines"; then
      [[ $(bash_complete "$sub" '') == probe.pem ]] || fail "bash completes no file operand of $sub"
      [[ $(fish_complete "$program $sub ") == probe.pem ]] || fail "fish completes no file operand of $sub"
      grep -qx '\*:file:_files' <<<"$(zsh_sub_specs "$sub" '')" || fail "zsh completes no file operand of $sub"
    fi
    zsh_specs=$(zsh_sub_specs "$sub" $second -)
    while IFS= read -r opt; do
      [[ -n $opt ]] || continue
      n=${opt%% *}
      grep -qx -- "$n" <<<"$(bash_complete "$sub" $second -)" || fail "bash does not offer $n after $sub"
      grep -qx -- "$n" <<<"$(fish_complete "$program $sub $second -")" || fail "fish does not offer $n after $sub"
      if [[ $opt == *文件 ]]; then
        [[ $(bash_complete "$sub" $second "$n" '') == probe.pem ]] || fail "bash completes no file after $sub $n"
        [[ $(fish_complete "$program $sub $second $n ") == probe.pem ]] || fail "fish completes no file after $sub $n"
        grep -qx -- "$n=:FILE:_files" <<<"$zsh_specs" || fail "zsh completes no file after $sub $n"
      else
        grep -qE -- "^$n(=|\$)" <<<"$zsh_specs" || fail "zsh does not offer $n after $sub"
      fi
    done < <(grep -oE -- '--[a-z-]+( 文件)?' <<<"$lines" | sort -u)
  done
fi

# ---- manual pages ----
for page in "$gen/man/$program.$section" "$gen/man/zh_CN/$program.$section"; do
  if [[ -f $page.gz ]]; then text=$(zcat "$page.gz"); else text=$(cat "$page"); fi
  for n in "${all[@]}"; do
    grep -qF -- "\\fB${n//-/\\-}\\fR" <<<"$text" || fail "$page does not describe $n"
  done
  for v in $env_vars; do
    grep -qF -- "$v" <<<"$text" || fail "$page does not name $v"
  done
done

# The Chinese page renders under C.UTF-8 (every system has it) without a warning, and no blank
# stands beside full-width punctuation (the generator joins the lines around it).
if command -v man >/dev/null && command -v groff >/dev/null; then
  page="$gen/man/zh_CN/$program.$section"
  [[ -f $page.gz ]] && page=$page.gz
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=1000 man --warnings -l "$page" 2>"$work/warnings")
  [[ ! -s $work/warnings ]] || fail "the Chinese page warns under C.UTF-8: $(head -3 "$work/warnings")"
  stray=$(grep -E '[，。、；：？！（）“”] | [，。、；：？！（）“”]' <<<"$rendered" || true)
  [[ -z $stray ]] || fail "blanks beside full-width punctuation in the Chinese page:"$'\n'"$stray"
fi

if ((failures)); then
  echo "$failures mismatch(es) between $program --help and its completions or manual pages" >&2
  exit 1
fi
if [[ -n $extra_total ]]; then
  echo "skipped: the completions offer options that $program --help does not list:" \
    $(sorted $extra_total) >&2
  exit 77
fi
echo "$program: completions and manual pages in step with the usage text (${#all[@]} option names)"
