# The options of orvale, in the order of its usage text: the one place that the OPTIONS
# sections of orvale(1) (English and Chinese) and the bash, zsh and fish completions are made
# from (packaging/generate.cmake says how). A test checks this list against `orvale --help`.
#
# program_option() takes:
#   SHORT, LONG   the option's names, without dashes
#   VALUE         the placeholder of the value it takes; none for a switch
#   FILES         complete file names for the value
#   CHOICES       complete these words for the value
#   STARTS        complete these words or beginnings of the value ("sqlite:"; one that ends in
#                 : or / is not followed by a blank); the manual shows VALUE
#   ITEMS         the value is a comma-separated list of these words: complete each of them
#   REPEATABLE    the option may be given more than once
#   BRIEF         one short Chinese line for the completion menus (no ' [ ] : or \)
#   EN, ZH        the man page paragraphs (troff: write \- for a dash, \fB..\fR for bold)

# Addresses follow the options, and the first one ends them.
program_operands(NAME "IP" BRIEF "要查询的 IP 地址" OPTIONS_END_AT_FIRST)

include(${CMAKE_CURRENT_LIST_DIR}/client-settings.options.cmake)

program_option(SHORT t LONG timeout VALUE DURATION
  BRIEF "请求超时"
  EN [=[Time limit for each request to the service, connecting and redirects included.
A duration such as \fB10s\fR, \fB1m30s\fR, \fB500ms\fR or \fB1.5h\fR (units \fBns\fR,
\fBus\fR or \fB\(mcs\fR, \fBms\fR, \fBs\fR, \fBm\fR, \fBh\fR); it must be greater than zero.
Default: \fB10s\fR.]=]
  ZH [=[每个请求的时间上限，包括建立连接和跟随重定向。写法如 \fB10s\fR、\fB1m30s\fR、
\fB500ms\fR 或 \fB1.5h\fR（单位 \fBns\fR、\fBus\fR 或 \fB\(mcs\fR、\fBms\fR、\fBs\fR、\fBm\fR、\fBh\fR），
须大于 0。默认 \fB10s\fR。]=])

program_option(SHORT j LONG json
  BRIEF "输出 API 原始 JSON"
  EN [=[Print the service's answer as indented JSON instead of the text report: the result's
members and \fBquota\fR for one address, \fBresults\fR and \fBquota\fR for several.]=]
  ZH [=[以缩进的 JSON 输出服务的应答，而不是文字报告：查询一个地址时为该结果的各成员和
\fBquota\fR，多个地址时为 \fBresults\fR 和 \fBquota\fR。]=])

program_option(LONG version
  BRIEF "显示版本"
  EN [=[Print the version and exit.]=]
  ZH [=[显示版本后退出。]=])

program_option(SHORT h LONG help
  BRIEF "显示帮助"
  EN [=[Print the usage text (in Chinese) and exit.]=]
  ZH [=[显示用法说明后退出。]=])
