# The settings options that orvale and orvale-bulk share (-u, -k, -c), read through the same
# code in both: included by both programs' option lists, so their pages and completions cannot
# drift apart.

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
