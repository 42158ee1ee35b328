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
#   REPEATABLE    the option may be given more than once
#   BRIEF         one short Chinese line for the completion menus (no ' [ ] : or \)
#   EN, ZH        the man page paragraphs (troff: write \- for a dash, \fB..\fR for bold)

# Addresses follow the options, and the first one ends them.
program_operands(NAME "IP" BRIEF "要查询的 IP 地址" OPTIONS_END_AT_FIRST)

program_option(SHORT u LONG url VALUE URL
  BRIEF "API 基础地址"
  EN [=[Base address of the lookup service, an \fBhttp://\fR or \fBhttps://\fR address with a
host name, optionally with a path that the requests are made under.
Default: \fBhttp://127.0.0.1:8080\fR.]=]
  ZH [=[查询服务的基础地址，须以 \fBhttp://\fR 或 \fBhttps://\fR 开头并带主机名，可带路径，
请求发往该路径之下。默认 \fBhttp://127.0.0.1:8080\fR。]=])

program_option(SHORT k LONG key VALUE KEY
  BRIEF "API 密钥"
  EN [=[API key, sent as a bearer token in the \fBAuthorization\fR header.
Other users of the machine can see the command line of a running program: prefer
\fBORVALE_API_KEY\fR or the configuration file.]=]
  ZH [=[API 密钥，作为 Bearer 令牌放在 \fBAuthorization\fR 请求头中发送。
本机其他用户能看到运行中程序的命令行，因此宜改用 \fBORVALE_API_KEY\fR 或配置文件。]=])

program_option(SHORT c LONG config VALUE FILE FILES
  BRIEF "配置文件路径"
  EN [=[Read settings from \fIFILE\fR instead of the default configuration file (see
\fBFILES\fR). A file named here must exist.]=]
  ZH [=[从 \fIFILE\fR 读取设置，不用默认的配置文件（见“文件”一节）。这里指定的文件必须存在。]=])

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
