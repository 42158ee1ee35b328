# Makes one program's manual pages (English and Chinese) and its bash, zsh and fish completions
# from its option list (docs/man/PROGRAM.options.cmake), so that adding an option is one edit.
#
#   cmake -DPROGRAM=orvale -DSECTION=1 -DSOURCE_DIR=... -DOUT_DIR=... -DVERSION=0.1.0
#         [-DGZIP=ON] [-DSYSCONFDIR=/etc] [-DBINDIR=/usr/bin] [-DUNITDIR=/lib/systemd/system]
#         [-DDOCDIR=/usr/share/doc/orvale] -P generate.cmake
#
# Writes OUT_DIR/man/PROGRAM.SECTION, OUT_DIR/man/zh_CN/PROGRAM.SECTION (each with .gz added
# when GZIP is on, as Debian ships them), OUT_DIR/bash-completion/PROGRAM, OUT_DIR/zsh/_PROGRAM
# and OUT_DIR/fish/PROGRAM.fish. The man pages are the templates docs/man/PROGRAM.SECTION.in and
# docs/man/zh_CN/PROGRAM.SECTION.in with @OPTIONS@, @VERSION@, @DATE@ and the paths filled in.
cmake_minimum_required(VERSION 3.25)

foreach(required PROGRAM SECTION SOURCE_DIR OUT_DIR VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "generate.cmake: ${required} is not set")
  endif()
endforeach()
foreach(path_default "SYSCONFDIR;/etc" "BINDIR;/usr/bin" "UNITDIR;/lib/systemd/system"
                     "DOCDIR;/usr/share/doc/${PROGRAM}")
  list(GET path_default 0 name)
  list(GET path_default 1 value)
  if(NOT DEFINED ${name})
    set(${name} "${value}")
  endif()
endforeach()

set(TABLE "${SOURCE_DIR}/docs/man/${PROGRAM}.options.cmake")
set(OPTION_COUNT 0)
set(OPERAND_NAME "")
set(OPERAND_BRIEF "")
set(OPTIONS_END_AT_FIRST FALSE)
set(OPERAND_FILES FALSE)
set(SUBCOMMANDS "")

# The commands the option list is written in.
function(program_operands)
  cmake_parse_arguments(PARSE_ARGV 0 P "OPTIONS_END_AT_FIRST;FILES" "NAME;BRIEF" "")
  set(OPERAND_NAME "${P_NAME}" PARENT_SCOPE)
  set(OPERAND_FILES ${P_FILES} PARENT_SCOPE)
  set(OPERAND_BRIEF "${P_BRIEF}" PARENT_SCOPE)
  set(OPTIONS_END_AT_FIRST ${P_OPTIONS_END_AT_FIRST} PARENT_SCOPE)
endfunction()

# A subcommand, given as the first word: WORDS are what may follow it as the second (keys new),
# OPTIONS its own, written --name (a switch), --name= (takes a value) or --name=FILE (a file
# name); FILES: its operands are file names.
function(program_subcommand)
  cmake_parse_arguments(PARSE_ARGV 0 S "FILES" "NAME;BRIEF" "WORDS;OPTIONS")
  if(S_UNPARSED_ARGUMENTS OR S_NAME STREQUAL "" OR S_BRIEF STREQUAL "")
    message(FATAL_ERROR "${TABLE}: subcommand ${S_NAME}: needs NAME and BRIEF")
  endif()
  # Its options by kind, each kind a list of --names.
  set(S_SWITCHES "")
  set(S_VALUES "")
  set(S_FILE_VALUES "")
  foreach(o ${S_OPTIONS})
    string(REGEX REPLACE "=.*" "" name "${o}")
    if(o MATCHES "=FILE$")
      list(APPEND S_FILE_VALUES "${name}")
    elseif(o MATCHES "=$")
      list(APPEND S_VALUES "${name}")
    elseif(o MATCHES "^--[a-z0-9-]+$")
      list(APPEND S_SWITCHES "${name}")
    else()
      message(FATAL_ERROR "${TABLE}: subcommand ${S_NAME}: option ${o} is not --name[=[FILE]]")
    endif()
  endforeach()
  set(SUBCOMMANDS ${SUBCOMMANDS} ${S_NAME} PARENT_SCOPE)
  foreach(field FILES BRIEF WORDS SWITCHES VALUES FILE_VALUES)
    set(SUB_${S_NAME}_${field} "${S_${field}}" PARENT_SCOPE)
  endforeach()
endfunction()

function(program_option)
  cmake_parse_arguments(PARSE_ARGV 0 O "FILES;REPEATABLE" "SHORT;LONG;VALUE;BRIEF;EN;ZH"
                        "CHOICES;STARTS;ITEMS")
  if(O_UNPARSED_ARGUMENTS OR O_LONG STREQUAL "" OR O_BRIEF STREQUAL "" OR O_EN STREQUAL ""
     OR O_ZH STREQUAL "")
    message(FATAL_ERROR "${TABLE}: option --${O_LONG}: needs LONG, BRIEF, EN and ZH "
                        "(unknown: ${O_UNPARSED_ARGUMENTS})")
  endif()
  if((O_FILES OR O_CHOICES OR O_STARTS OR O_ITEMS) AND O_VALUE STREQUAL "")
    message(FATAL_ERROR "${TABLE}: option --${O_LONG} completes a value but takes none")
  endif()
  # The brief goes inside quotes and brackets in the completion scripts.
  if(O_BRIEF MATCHES "['\\\\:]|\\[|\\]")
    message(FATAL_ERROR "${TABLE}: option --${O_LONG}: BRIEF may not hold ' [ ] : or \\")
  endif()
  math(EXPR n "${OPTION_COUNT} + 1")
  set(OPTION_COUNT ${n} PARENT_SCOPE)
  foreach(field SHORT LONG VALUE FILES REPEATABLE BRIEF EN ZH CHOICES STARTS ITEMS)
    set(OPT${n}_${field} "${O_${field}}" PARENT_SCOPE)
  endforeach()
endfunction()

include("${TABLE}")
if(OPTION_COUNT EQUAL 0)
  message(FATAL_ERROR "${TABLE} defines no option")
endif()

# An option's names as the user types them: "-u --url" or "--listen".
function(option_names n out)
  set(names "--${OPT${n}_LONG}")
  if(NOT OPT${n}_SHORT STREQUAL "")
    set(names "-${OPT${n}_SHORT} ${names}")
  endif()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# ---- manual pages ----

function(troff_dashes text out)
  string(REPLACE "-" "\\-" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(man_options language out)
  set(text "")
  foreach(n RANGE 1 ${OPTION_COUNT})
    troff_dashes("${OPT${n}_LONG}" long)
    set(head "\\fB\\-\\-${long}\\fR")
    if(NOT OPT${n}_SHORT STREQUAL "")
      set(head "\\fB\\-${OPT${n}_SHORT}\\fR, ${head}")
    endif()
    if(OPT${n}_CHOICES)
      list(JOIN OPT${n}_CHOICES "\\fR|\\fB" choices)
      string(APPEND head " \\fB${choices}\\fR")
    elseif(NOT OPT${n}_VALUE STREQUAL "")
      string(APPEND head " \\fI${OPT${n}_VALUE}\\fR")
    endif()
    string(APPEND text ".TP\n${head}\n${OPT${n}_${language}}\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(write_man language template output)
  man_options(${language} OPTIONS)
  string(TIMESTAMP DATE "%Y-%m-%d" UTC)  # SOURCE_DATE_EPOCH, when set, fixes it
  file(READ "${template}" text)
  string(CONFIGURE "${text}" text @ONLY)
  if(language STREQUAL "ZH")
    # groff turns a line end into a blank, which Chinese text does not have: join a text line
    # that ends in a Chinese character or mark to a next one that starts with one (any byte
    # outside ASCII belongs to such a character here).
    # Full-width punctuation takes no blank on either side whatever stands next to it, so a line
    # that ends in one, or a next one that starts with one, is joined too.
    set(punct "(，|。|、|；|：|？|！|（|）|“|”)")
    # A font macro's line ends in a blank too: the simple ones (.B, .I and the alternating .BR,
    # .RB, .IR, ... with one to three arguments) are written as font escapes inside the text, so
    # that the rules below can join them.
    set(bs "\\\\")  # a backslash, in a regular expression and in a replacement alike
    set(arg "(\"[^\"\n]*\"|(${bs}.|[^ \"\n${bs}])+)")  # quoted, or up to a blank not escaped
    set(previous "")
    while(NOT text STREQUAL previous)
      set(previous "${text}")
      string(REGEX REPLACE "\n\\.([BI]) \"([^\"\n]*)\"\n" "\n${bs}f\\1\\2${bs}fR\n" text "${text}")
      string(REGEX REPLACE "\n\\.([BI]) ([^\"\n]+)\n" "\n${bs}f\\1\\2${bs}fR\n" text "${text}")
      string(REGEX REPLACE "\n\\.([BIR])([BIR]) ${arg} ${arg} ${arg}\n"
                           "\n${bs}f\\1\\3${bs}f\\2\\5${bs}f\\1\\7${bs}fR\n" text "${text}")
      string(REGEX REPLACE "\n\\.([BIR])([BIR]) ${arg} ${arg}\n"
                           "\n${bs}f\\1\\3${bs}f\\2\\5${bs}fR\n" text "${text}")
      string(REGEX REPLACE "\n\\.([BIR])[BIR] ${arg}\n" "\n${bs}f\\1\\2${bs}fR\n" text "${text}")
    endwhile()
    string(REGEX REPLACE "${bs}f([BIR])\"([^\"\n]*)\"" "${bs}f\\1\\2" text "${text}")
    set(esc "(${bs}f[BIRP])*")  # font changes at a line's end or start are invisible
    set(previous "")
    while(NOT text STREQUAL previous)
      set(previous "${text}")
      string(REGEX REPLACE "(\n[^.'\n][^\n]*[^\n\t -~]${esc})\n(${esc}[^\n\t -~])" "\\1\\3"
                           text "${text}")
      string(REGEX REPLACE "(\n[^.'\n][^\n]*${punct}${esc})\n([^.'\n])" "\\1\\4" text "${text}")
      string(REGEX REPLACE "(\n[^.'\n][^\n]*)\n(${esc}${punct})" "\\1\\2" text "${text}")
    endwhile()
    # groff breaks lines at blanks only, and a list joined by 、 has none: without a break point
    # after each closing mark such a line cannot be broken and overruns the page (a warning in
    # man --warnings). \: is a break point that adds nothing when no break is made there.
    string(REGEX REPLACE "(，|。|、|；|：|？|！|）|”)" "\\1${bs}:" text "${text}")
  endif()
  get_filename_component(dir "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${output}" "${text}")
  if(GZIP)
    # gzip -n leaves out the name and time stamp, so the package is reproducible.
    execute_process(COMMAND gzip -9 -n -f "${output}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${output} failed")
    endif()
  endif()
endfunction()

write_man(EN "${SOURCE_DIR}/docs/man/${PROGRAM}.${SECTION}.in"
          "${OUT_DIR}/man/${PROGRAM}.${SECTION}")
write_man(ZH "${SOURCE_DIR}/docs/man/zh_CN/${PROGRAM}.${SECTION}.in"
          "${OUT_DIR}/man/zh_CN/${PROGRAM}.${SECTION}")

# ---- completions ----

string(MAKE_C_IDENTIFIER "${PROGRAM}" FUNC)
set(HEADER "Made from docs/man/${PROGRAM}.options.cmake by packaging/generate.cmake; edit those.")

# bash: options after a dash, the value's completion after an option that takes one (both
# "--name value" and "--name=value", which bash splits at the "=").
set(all_names "")
set(value_names "")
set(value_cases "")
foreach(n RANGE 1 ${OPTION_COUNT})
  option_names(${n} names)
  string(APPEND all_names " ${names}")
  if(OPT${n}_VALUE STREQUAL "")
    continue()
  endif()
  string(APPEND value_names " ${names}")
  string(REPLACE " " "|" pattern "${names}")
  if(OPT${n}_FILES)
    string(APPEND value_cases "        ${pattern})\n"
      "            compopt -o filenames 2>/dev/null\n"
      "            mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")\n            ;;\n")
  elseif(OPT${n}_CHOICES)
    list(JOIN OPT${n}_CHOICES " " words)
    string(APPEND value_cases "        ${pattern})\n"
      "            mapfile -t COMPREPLY < <(compgen -W '${words}' -- \"\$cur\")\n            ;;\n")
  elseif(OPT${n}_STARTS)
    # A word that ends in : or / begins the value, so no blank is put after it.
    list(JOIN OPT${n}_STARTS " " words)
    string(APPEND value_cases "        ${pattern})\n"
      "            compopt -o nospace 2>/dev/null\n"
      "            mapfile -t COMPREPLY < <(compgen -W '${words}' -- \"\$cur\")\n"
      "            [[ \${#COMPREPLY[@]} == 1 && \${COMPREPLY[0]} != *[:/] ]] && COMPREPLY[0]+=' '\n"
      "            ;;\n")
  elseif(OPT${n}_ITEMS)
    # A comma-separated list: the items not yet in it, after what is typed up to the last comma;
    # no blank after one, so that a comma can follow.
    list(JOIN OPT${n}_ITEMS " " words)
    string(APPEND value_cases "        ${pattern})\n"
      "            compopt -o nospace 2>/dev/null\n"
      "            local head=\${cur%\"\${cur##*,}\"} item\n"
      "            for item in ${words}; do\n"
      "                [[ ,\$head == *,\$item,* || \$item != \"\${cur##*,}\"* ]] || COMPREPLY+=(\"\$head\$item\")\n"
      "            done\n"
      "            ;;\n")
  endif()
endforeach()
string(STRIP "${all_names}" all_names)
# Operands that are files: file names where no option is being typed.
set(operand_files_rule "")
if(OPERAND_FILES)
  set(operand_files_rule "    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")
")
endif()
if(OPTIONS_END_AT_FIRST)
  set(operand_rule "        elif [[ \$w == -- || \$w != -* ]]; then
            return 0 # everything from here on is an operand
")
else()
  set(operand_rule "")
endif()
# Subcommands: the first word names one; what follows is completed from its own lists.
set(bash_sub_function "")
set(bash_sub_rule "")
if(NOT SUBCOMMANDS STREQUAL "")
  list(JOIN SUBCOMMANDS " " sub_names)
  set(sub_cases "")
  foreach(sub ${SUBCOMMANDS})
    list(JOIN SUB_${sub}_FILE_VALUES " " files_opts)
    list(JOIN SUB_${sub}_VALUES " " value_opts)
    set(opts ${SUB_${sub}_SWITCHES} ${SUB_${sub}_VALUES} ${SUB_${sub}_FILE_VALUES})
    list(JOIN opts " " opts)
    list(JOIN SUB_${sub}_WORDS " " words)
    set(operand_files 0)
    if(SUB_${sub}_FILES)
      set(operand_files 1)
    endif()
    string(APPEND sub_cases "        ${sub})\n"
      "            _${FUNC}_subcommand '${words}' ' ${files_opts} ' ' ${value_opts} ' '${opts}' ${operand_files}\n"
      "            return 0\n            ;;\n")
  endforeach()
  set(bash_sub_function "
# A subcommand's words: its second word, its options, their values and its operands.
_${FUNC}_subcommand()
{
    local words=\$1 file_opts=\$2 value_opts=\$3 opts=\$4 operand_files=\$5
    local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD - 1]}
    # --name=value comes as three words: --name, = and the value.
    if [[ \$cur == = ]]; then
        cur=
    elif [[ \$prev == = ]] && ((COMP_CWORD > 2)); then
        prev=\${COMP_WORDS[COMP_CWORD - 2]}
    fi
    if [[ \$file_opts == *\" \$prev \"* ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")
    elif [[ \$value_opts == *\" \$prev \"* ]]; then
        return 0
    elif [[ \$cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W \"\$opts\" -- \"\$cur\")
    elif ((COMP_CWORD == 2)) && [[ -n \$words ]]; then
        mapfile -t COMPREPLY < <(compgen -W \"\$words\" -- \"\$cur\")
    elif ((operand_files)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- \"\$cur\")
    fi
}
")
  set(bash_sub_rule "    if ((COMP_CWORD == 1)) && [[ \$cur != -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '${sub_names}' -- \"\$cur\")
        return 0
    fi
    case \${COMP_WORDS[1]} in
${sub_cases}    esac
")
endif()
file(WRITE "${OUT_DIR}/bash-completion/${PROGRAM}" "# bash completion for ${PROGRAM}
# ${HEADER}
${bash_sub_function}
_${FUNC}()
{
    local cur=\${COMP_WORDS[COMP_CWORD]} value_of= i j w
    local with_value=' ${value_names} '
    COMPREPLY=()
${bash_sub_rule}    # Find whether the word under the cursor is the value of an option.
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=\${COMP_WORDS[i]}
        if [[ \$with_value == *\" \$w \"* ]]; then
            j=\$((i + 1))
            if [[ \${COMP_WORDS[j]} == = ]] && ((j < COMP_CWORD)); then
                ((j++))
            fi
            if ((j == COMP_CWORD)); then
                value_of=\$w
                break
            fi
            i=\$j
${operand_rule}        fi
    done
    if [[ -n \$value_of ]]; then
        [[ \$cur == = ]] && cur=
        case \$value_of in
${value_cases}        esac
        return 0
    fi
    if [[ \$cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '${all_names}' -- \"\$cur\")
${operand_files_rule}    fi
    return 0
}
complete -F _${FUNC} ${PROGRAM}
")

# zsh: one _arguments entry per name; "=" lets the value follow in the same word or the next.
set(specs "")
foreach(n RANGE 1 ${OPTION_COUNT})
  option_names(${n} names)
  string(REPLACE " " ";" name_list "${names}")
  set(exclusion "")
  list(LENGTH name_list name_count)
  if(OPT${n}_REPEATABLE)
    set(exclusion "*")
  elseif(name_count GREATER 1)
    set(exclusion "(${names})")
  endif()
  set(argument "")
  if(NOT OPT${n}_VALUE STREQUAL "")
    if(OPT${n}_FILES)
      set(action "_files")
    elseif(OPT${n}_CHOICES)
      list(JOIN OPT${n}_CHOICES " " words)
      set(action "(${words})")
    elseif(OPT${n}_STARTS)
      # Words that end in : or / begin the value: no suffix after them. (The list separator
      # stands in for the command separator until the specs are joined.)
      set(open "")
      set(whole "")
      foreach(word ${OPT${n}_STARTS})
        if(word MATCHES "[:/]$")
          list(APPEND open "${word}")
        else()
          list(APPEND whole "${word}")
        endif()
      endforeach()
      list(JOIN open " " open)
      list(JOIN whole " " whole)
      # _arguments reads an unescaped colon as the start of the next field of the option's description.
      string(REPLACE ":" "\\:" open "${open}")
      set(action "{compadd -S \"\" -- ${open}<sep> compadd -- ${whole}}")
    elseif(OPT${n}_ITEMS)
      list(JOIN OPT${n}_ITEMS " " words)
      set(action "_sequence compadd - ${words}")
    else()
      set(action " ")
    endif()
    set(argument ":${OPT${n}_VALUE}:${action}")
  endif()
  foreach(name ${name_list})
    if(NOT OPT${n}_VALUE STREQUAL "")
      set(name "${name}=")
    endif()
    list(APPEND specs "  '${exclusion}${name}[${OPT${n}_BRIEF}]${argument}'")
  endforeach()
endforeach()
set(zsh_flags "-S")
if(OPTIONS_END_AT_FIRST)
  string(APPEND zsh_flags " -A '-*'")
endif()
if(NOT OPERAND_NAME STREQUAL "" AND OPERAND_FILES)
  list(APPEND specs "  '*:${OPERAND_BRIEF}:_files'")
elseif(NOT OPERAND_NAME STREQUAL "")
  list(APPEND specs "  '*:${OPERAND_BRIEF}: '")
endif()
# A subcommand, as the first word, is completed by an _arguments of its own.
set(zsh_sub "")
if(NOT SUBCOMMANDS STREQUAL "")
  set(first "")
  set(sub_cases "")
  foreach(sub ${SUBCOMMANDS})
    string(APPEND first " ${sub}\\:\"${SUB_${sub}_BRIEF}\"")
    set(sub_specs "")
    if(NOT SUB_${sub}_WORDS STREQUAL "")
      list(JOIN SUB_${sub}_WORDS " " words)
      string(APPEND sub_specs " '1:${sub}:(${words})'")
    endif()
    foreach(name ${SUB_${sub}_SWITCHES})
      string(APPEND sub_specs " '${name}'")
    endforeach()
    foreach(name ${SUB_${sub}_VALUES})
      string(APPEND sub_specs " '${name}=:value: '")
    endforeach()
    foreach(name ${SUB_${sub}_FILE_VALUES})
      string(APPEND sub_specs " '${name}=:FILE:_files'")
    endforeach()
    if(SUB_${sub}_FILES)
      string(APPEND sub_specs " '*:file:_files'")
    else()
      string(APPEND sub_specs " '*: : '")
    endif()
    string(APPEND sub_cases "    ${sub}) _arguments -S${sub_specs} ;;\n")
  endforeach()
  list(JOIN SUBCOMMANDS "|" alternatives)
  list(APPEND specs "  '1:command:((${first}))'")
  set(zsh_sub "if (( CURRENT > 2 )) && [[ \${words[2]} == (${alternatives}) ]]; then
  local sub=\${words[2]}
  shift words
  (( CURRENT-- ))
  case \$sub in
${sub_cases}  esac
  return
fi
")
endif()
list(JOIN specs " \\\n" specs)
string(ASCII 59 semicolon)
string(REPLACE "<sep>" "${semicolon}" specs "${specs}")
file(WRITE "${OUT_DIR}/zsh/_${PROGRAM}" "#compdef ${PROGRAM}
# zsh completion for ${PROGRAM}
# ${HEADER}

${zsh_sub}_arguments ${zsh_flags} \\
${specs}
")

# fish: file names are offered only after the options that take files.
set(fish "# fish completion for ${PROGRAM}
# ${HEADER}

complete -c ${PROGRAM} -f
")
if(OPERAND_FILES)
  # Operands are file names: offered where no option wants a value.
  set(fish "# fish completion for ${PROGRAM}
# ${HEADER}

complete -c ${PROGRAM} -F
")
endif()
set(condition "")
if(OPTIONS_END_AT_FIRST)
  set(cases "")
  foreach(n RANGE 1 ${OPTION_COUNT})
    if(NOT OPT${n}_VALUE STREQUAL "")
      option_names(${n} names)
      string(APPEND cases " ${names}")
    endif()
  endforeach()
  string(APPEND fish "
# Options end at the first operand or at --.
function __${FUNC}_in_options
    set -l words (commandline -opc)
    set -e words[1]
    set -l skip 0
    for w in \$words
        if test \$skip = 1
            set skip 0
            continue
        end
        switch \$w
            case${cases}
                set skip 1
            case '--'
                return 1
            case '-*'
            case '*'
                return 1
        end
    end
    return 0
end
")
  set(condition " -n __${FUNC}_in_options")
endif()
if(NOT SUBCOMMANDS STREQUAL "")
  if(OPTIONS_END_AT_FIRST)
    message(FATAL_ERROR "${TABLE}: subcommands and OPTIONS_END_AT_FIRST together are not made")
  endif()
  # The program's options before a subcommand; after one, that subcommand's.
  list(JOIN SUBCOMMANDS " " sub_names)
  set(condition " -n 'not __fish_seen_subcommand_from ${sub_names}'")
  string(APPEND fish "\n")
  foreach(sub ${SUBCOMMANDS})
    string(APPEND fish "complete -c ${PROGRAM} -n __fish_use_subcommand -a ${sub} -d '${SUB_${sub}_BRIEF}'\n")
    set(in "-n '__fish_seen_subcommand_from ${sub}'")
    if(NOT SUB_${sub}_WORDS STREQUAL "")
      list(JOIN SUB_${sub}_WORDS " " words)
      string(APPEND fish "complete -c ${PROGRAM} -n '__fish_seen_subcommand_from ${sub}; and test (count (commandline -opc)) -eq 2' -a '${words}'\n")
    endif()
    if(SUB_${sub}_FILES)
      string(APPEND fish "complete -c ${PROGRAM} ${in} -F\n")
    endif()
    # fish names a long option without its dashes; -x takes a value, -r -F a file's name.
    foreach(kind "SWITCHES;" "VALUES; -x" "FILE_VALUES; -r -F")
      list(GET kind 0 field)
      list(GET kind 1 flags)
      foreach(name ${SUB_${sub}_${field}})
        string(SUBSTRING "${name}" 2 -1 name)
        string(APPEND fish "complete -c ${PROGRAM} ${in} -l ${name}${flags}\n")
      endforeach()
    endforeach()
  endforeach()
endif()
string(APPEND fish "\n")
foreach(n RANGE 1 ${OPTION_COUNT})
  set(line "complete -c ${PROGRAM}${condition}")
  if(NOT OPT${n}_SHORT STREQUAL "")
    string(APPEND line " -s ${OPT${n}_SHORT}")
  endif()
  string(APPEND line " -l ${OPT${n}_LONG}")
  if(OPT${n}_FILES)
    string(APPEND line " -r -F")
  elseif(OPT${n}_ITEMS)
    # The items of a comma-separated list, each after what is typed up to the last comma.
    string(REPLACE "-" "_" item_func "__${FUNC}_${OPT${n}_LONG}")
    list(JOIN OPT${n}_ITEMS " " words)
    string(APPEND fish "function ${item_func}\n    printf '%s\\n' ${words}\nend\n")
    string(APPEND line " -x -a '(__fish_complete_list , ${item_func})'")
  elseif(OPT${n}_CHOICES OR OPT${n}_STARTS)
    list(JOIN OPT${n}_CHOICES " " words)
    list(JOIN OPT${n}_STARTS " " starts)
    string(STRIP "${words} ${starts}" words)
    string(APPEND line " -x -a '${words}'")
  elseif(NOT OPT${n}_VALUE STREQUAL "")
    string(APPEND line " -x")
  endif()
  string(APPEND fish "${line} -d '${OPT${n}_BRIEF}'\n")
endforeach()
file(WRITE "${OUT_DIR}/fish/${PROGRAM}.fish" "${fish}")
