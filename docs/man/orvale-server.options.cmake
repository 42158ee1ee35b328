# The options of orvale-server, in the order of its usage text: the one place that the OPTIONS
# sections of orvale-server(8) (English and Chinese) and the bash, zsh and fish completions are
# made from. orvale.options.cmake beside this file explains the fields.

# The service takes no operands.
program_operands()

# The commands beside the service, given as the first word.
program_subcommand(NAME install-data FILES BRIEF "检查新的数据文件并放入目录")
program_subcommand(NAME keys WORDS new list revoke plan OPTIONS --keys=FILE --label= --plan=
  BRIEF "生成、列出、吊销密钥或改其套餐")
program_subcommand(NAME usage
  OPTIONS --keys=FILE --state= --day-zone= --daily-limit= --rate-limit= --json
  BRIEF "各密钥今日的用量")

program_option(LONG listen VALUE ADDR REPEATABLE
  BRIEF "监听地址"
  EN [=[Listen on \fIADDR\fR, written \fIhost\fB:\fIport\fR or \fB[\fIv6\-address\fB]:\fIport\fR,
e.g. \fB[::1]:8080\fR; port 0 picks a free port, which the start\-up line names. Give the option
several times to listen on several addresses. An address that another process already listens
on is an error. Default: \fB127.0.0.1:8080\fR.]=]
  ZH [=[监听 \fIADDR\fR，写作 \fI主机\fB:\fI端口\fR 或 \fB[\fIIPv6 地址\fB]:\fI端口\fR，
如 \fB[::1]:8080\fR；端口 0 表示任选空闲端口，启动日志会写明选中的端口。多次给出即可同时监听
多个地址。地址已被其他进程占用时报错退出。默认 \fB127.0.0.1:8080\fR。]=])

program_option(LONG metrics-listen VALUE ADDR
  BRIEF "/metrics 与 /healthz 的单独监听地址"
  EN [=[Serve \fB/metrics\fR and \fB/healthz\fR on this address of their own (same form as
\fB\-\-listen\fR), and no longer on the main addresses. Default: none, they are served on the
main addresses.]=]
  ZH [=[在这个单独的地址（写法同 \fB\-\-listen\fR）上提供 \fB/metrics\fR 和 \fB/healthz\fR，
主监听地址不再提供它们。默认不设，两者由主监听地址提供。]=])

program_option(LONG keys VALUE FILE FILES
  BRIEF "API 密钥文件"
  EN [=[Read API keys and their plans from \fIFILE\fR (see \fBKEYS\fR). Used together with
\fBORVALE_SERVER_KEYS\fR. Read again on \fBSIGHUP\fR and when the file is replaced.]=]
  ZH [=[从 \fIFILE\fR 读取 API 密钥及其套餐（见\fB密钥\fR一节）。与 \fBORVALE_SERVER_KEYS\fR
中的密钥合并使用。收到 \fBSIGHUP\fR 或文件被替换时重新读取。]=])

program_option(LONG db VALUE FILE FILES
  BRIEF "位置数据库文件"
  EN [=[The libloc location database. Read again on \fBSIGHUP\fR.
Default: \fB/usr/share/libloc\-location/location.db\fR.]=]
  ZH [=[libloc 位置数据库。收到 \fBSIGHUP\fR 时重新读取。
默认 \fB/usr/share/libloc\-location/location.db\fR。]=])

program_option(LONG mmdb VALUE FILE FILES REPEATABLE
  BRIEF "MaxMind DB 格式的城市级位置数据"
  EN [=[A MaxMind DB file with city\-level data: GeoIP2's layout, or DB\-IP's IP to City Lite
layout (\fBdbip\-city\-ipv4.mmdb\fR, \fBdbip\-city\-ipv6.mmdb\fR), told apart by the file's
type or fields. One file per IP version, or one for both. Provinces and states are named in
Simplified Chinese from iso\-codes where it has a name, cities as the file names them. A
further \fB\-\-mmdb\fR may add a file with autonomous systems, which then names the network
operator. Addresses the files do not cover are answered from \fB\-\-db\fR. Read again on
\fBSIGHUP\fR, and when a file is replaced (see \fB\-\-watch\-interval\fR).]=]
  ZH [=[MaxMind DB 格式的城市级数据文件：GeoIP2 的格式，或 DB\-IP 的 IP to City Lite 格式
（\fBdbip\-city\-ipv4.mmdb\fR、\fBdbip\-city\-ipv6.mmdb\fR），按文件类型或字段区分。
每个 IP 版本一个文件，或两版合一。省和州的简体中文名称取自 iso\-codes（有则用），城市用文件中的名称。
可再给一个 \fB\-\-mmdb\fR 指定自治系统数据文件，用于网络运营商名称。文件未覆盖的地址仍按
\fB\-\-db\fR 回答。收到 \fBSIGHUP\fR 时、文件被替换时（见 \fB\-\-watch\-interval\fR）重新读取。]=])

program_option(LONG max-data-age VALUE DAYS
  BRIEF "位置数据超过这么多天时记警告"
  EN [=[Log a warning at start and at every reload when the location database was made more
than \fIDAYS\fR days ago; \fB0\fR turns the warning off. Its age is exported as
\fBorvale_server_data_age_seconds\fR either way (see \fBLOCATION DATA\fR).
Default: \fB180\fR.]=]
  ZH [=[位置数据库生成已超过 \fIDAYS\fR 天时，在启动和每次重新加载时记一条警告；\fB0\fR
表示不警告。无论如何，数据的年龄都以 \fBorvale_server_data_age_seconds\fR 导出（见“位置数据”一节）。
默认 \fB180\fR。]=])

program_option(LONG watch-interval VALUE DURATION
  BRIEF "多久查看一次数据文件和密钥文件"
  EN [=[How often the files of \fB\-\-db\fR, \fB\-\-mmdb\fR and \fB\-\-keys\fR are looked at (one
\fBstat\fR(2) each). A file replaced by renaming another over it, or changed in place, is
loaded anew once two looks in a row see it the same, as \fBSIGHUP\fR would load it: checked
first, swapped in whole, the data in use kept when the new file fails, and logged either way.
Replace data files by renaming a finished file over them, never by writing into them: the
service reads them from memory maps. At least \fB100ms\fR; \fB0\fR turns the looking off.
Default: \fB1s\fR.]=]
  ZH [=[每隔这么久查看一次 \fB\-\-db\fR、\fB\-\-mmdb\fR 和 \fB\-\-keys\fR 所指的文件（各一次
\fBstat\fR(2)）。文件被改名覆盖或原地改写后，连续两次查看都相同时即按 \fBSIGHUP\fR 的方式重新加载：
先检查，整体换入，新文件有问题时继续使用原有数据，成败都记入日志。更换数据文件请把写好的文件改名覆盖过去，
不要直接改写：服务通过内存映射读取它们。至少 \fB100ms\fR；\fB0\fR 表示不查看。默认 \fB1s\fR。]=])

program_option(LONG state VALUE STORE STARTS sqlite: redis:// memory
  BRIEF "配额计数的存放处"
  EN [=[Where usage is counted: \fBsqlite:\fIPATH\fR (one machine; survives restarts and
crashes), \fBredis://\fIHOST\fB:\fIPORT\fR[\fB/\fIDB\fR] (several replicas share one
allowance; the password comes from \fBORVALE_SERVER_REDIS_PASSWORD\fR), or \fBmemory\fR
(forgotten on restart). Default: \fBsqlite:\fR the file \fIquota.db\fR in
\fB$STATE_DIRECTORY\fR, else \fB$XDG_STATE_HOME/orvale\-server\fR, else
\fB~/.local/state/orvale\-server\fR, made when missing. Without its store the service answers
503.]=]
  ZH [=[配额计数的存放处：\fBsqlite:\fI路径\fR（单机；重启和崩溃后仍保留）、
\fBredis://\fI主机\fB:\fI端口\fR[\fB/\fI库\fR]（多个实例共享同一份额度；密码取自
\fBORVALE_SERVER_REDIS_PASSWORD\fR）或 \fBmemory\fR（重启即清零）。默认为
\fB$STATE_DIRECTORY\fR 下的 \fIquota.db\fR，未设置时依次用
\fB$XDG_STATE_HOME/orvale\-server\fR、\fB~/.local/state/orvale\-server\fR，目录不存在时创建。
存储不可用时服务答 503。]=])

program_option(LONG day-zone VALUE ZONE
  BRIEF "每日额度在哪个时区的午夜重置"
  EN [=[The time zone at whose midnight the daily allowance starts again, a name of the
time\-zone database such as \fBAsia/Shanghai\fR or \fBUTC\fR; \fBreset_at\fR shows that
midnight with the zone's offset (\fB2027\-01\-05 00:00 +08:00\fR). Every process sharing a store
counts one day: the first to open it records its zone there, later ones take that zone, and one
whose \fB\-\-day\-zone\fR names another refuses to start. Default: the zone the store records,
else the machine's (\fBTZ\fR, \fI/etc/localtime\fR).]=]
  ZH [=[每日额度在哪个时区的午夜重新计算，取时区数据库中的名称，如 \fBAsia/Shanghai\fR 或
\fBUTC\fR；\fBreset_at\fR 写出这个午夜及该时区与 UTC 的时差（\fB2027\-01\-05 00:00 +08:00\fR）。
共用一个状态库的进程按同一天计数：最先打开状态库的进程把自己的时区记入其中，之后的进程沿用记录的
时区，\fB\-\-day\-zone\fR 与记录不符的进程拒绝启动。默认取状态库记录的时区，没有记录时取本机时区
（\fBTZ\fR、\fI/etc/localtime\fR）。]=])

program_option(LONG daily-limit VALUE N
  BRIEF "每个密钥每天可查询的地址数"
  EN [=[Addresses each key may look up per local day; \fB0\fR means no limit.
Default: \fB10000\fR.]=]
  ZH [=[每个密钥每个本地自然日可查询的地址数；\fB0\fR 表示不限。默认 \fB10000\fR。]=])

program_option(LONG rate-limit VALUE N
  BRIEF "每个密钥每分钟的请求数"
  EN [=[Requests each key may make per minute; \fB0\fR means no limit. Default: \fB600\fR.]=]
  ZH [=[每个密钥每分钟可发出的请求数；\fB0\fR 表示不限。默认 \fB600\fR。]=])

program_option(LONG max-body VALUE BYTES
  BRIEF "请求体上限（字节）"
  EN [=[Largest request body accepted, declared or chunked alike; a larger one is answered
413. Default: \fB65536\fR.]=]
  ZH [=[可接受的最大请求体，无论是声明了长度还是分块传输；超出时答 413。默认 \fB65536\fR。]=])

program_option(LONG max-unsent VALUE BYTES
  BRIEF "每个 HTTP/2 连接待发应答的上限（字节）"
  EN [=[Answer bytes one HTTP/2 connection may have waiting for flow-control window; past it
its new streams are refused (RST_STREAM with REFUSED_STREAM) until answers leave. The other
shares are fixed: a connection whose client gives new streams less than 16 KiB of window holds
at most 32 such streams; one client address (an IPv6 /64; behind \fB\-\-trusted\-proxies\fR the
client the proxy names) at most 8 MiB (or this value, if larger) and 1,024 streams, past which
only its own new streams are refused. When the whole process holds 64 MiB or 16,384 streams of
such answers, nothing is refused: the connections that hold the most and have had the least
delivered are closed. A connection whose window stays shut for \fB\-\-idle\-timeout\fR is
closed. Default: \fB1048576\fR.]=]
  ZH [=[一个 HTTP/2 连接上等待流量控制窗口的应答字节上限；超出后该连接的新流被拒绝（以
REFUSED_STREAM 重置），直到应答发出。其余份额固定：客户端给新流的窗口小于 16 KiB 时，一个连接最多
保留 32 个这样的流；一个客户端地址（IPv6 按 /64；在 \fB\-\-trusted\-proxies\fR 之后按代理指明的
客户端）最多保留 8 MiB（若本值更大则取本值）和 1,024 个流，超出后只拒绝它自己的新流。整个进程保留的
这类应答达到 64 MiB 或 16,384 个流时不拒绝任何流，而是关闭保留最多、送达最少的连接。窗口在
\fB\-\-idle\-timeout\fR 内一直关闭的连接被关闭。默认 \fB1048576\fR。]=])

program_option(LONG max-header VALUE BYTES
  BRIEF "请求头上限（字节）"
  EN [=[Largest request head (request line and header fields) accepted.
Default: \fB8192\fR.]=]
  ZH [=[可接受的最大请求头（请求行与各头字段）。默认 \fB8192\fR。]=])

program_option(LONG max-connections VALUE N
  BRIEF "同时打开的连接数上限"
  EN [=[Most connections open at once. At the limit a new connection takes the place of the
connection that has been idle longest (nothing in flight: no request arriving or being
served, no answer on its way), which is closed; with none idle, the new connection is turned
away, never queued. Checked against the open-files limit at start. Default: \fB4096\fR.]=]
  ZH [=[同时打开的连接数上限。满额时，新连接取代空闲最久的连接（没有正在接收或处理的请求，
也没有正在发送的应答），后者被关闭；没有空闲连接时新连接被拒绝，不会排队等待。启动时按进程
可打开的文件数上限检查。默认 \fB4096\fR。]=])

program_option(LONG max-connections-per-address VALUE N
  BRIEF "同一客户端地址的连接数上限"
  EN [=[Most connections one client address may hold at once (an IPv6 address is counted by
its /64); past it its new connections are turned away, while other addresses are served.
Proxies in \fB\-\-trusted\-proxies\fR carry many clients and are not held to it.
\fB0\fR: no such limit. Default: \fB256\fR.]=]
  ZH [=[同一客户端地址可同时打开的连接数上限（IPv6 地址按所在的 /64 计）；超出后该地址的新
连接被拒绝，其他地址照常服务。\fB\-\-trusted\-proxies\fR 中的代理承载众多客户端，不受此限。
\fB0\fR 表示不限。默认 \fB256\fR。]=])

program_option(LONG backlog VALUE N
  BRIEF "监听队列长度"
  EN [=[Length of the kernel's queue of connections not yet accepted (capped by
\fBnet.core.somaxconn\fR). Default: \fB4096\fR.]=]
  ZH [=[内核中尚未接受的连接队列长度（受 \fBnet.core.somaxconn\fR 限制）。默认 \fB4096\fR。]=])

program_option(LONG header-timeout VALUE DURATION
  BRIEF "接收请求头的时限"
  EN [=[Time a client has to send a whole request head. Durations are written like
\fB10s\fR, \fB1m30s\fR or \fB500ms\fR. Default: \fB10s\fR.]=]
  ZH [=[客户端发完整个请求头的时限。时长写法如 \fB10s\fR、\fB1m30s\fR 或 \fB500ms\fR。
默认 \fB10s\fR。]=])

program_option(LONG idle-timeout VALUE DURATION
  BRIEF "保持连接的空闲时限"
  EN [=[Time a kept-alive connection may stay idle between requests. Default: \fB60s\fR.]=]
  ZH [=[保持的连接在两个请求之间可空闲的时长。默认 \fB60s\fR。]=])

program_option(LONG drain-time VALUE DURATION
  BRIEF "停止时等待请求完成的时限"
  EN [=[On \fBSIGTERM\fR or \fBSIGINT\fR, time that requests in flight, and then the log's
lines still waiting, have to finish before the service exits (the log has at least one second
after the drain); a reader of the log that has stalled holds up no stop. A second signal ends
the wait at once. Default: \fB10s\fR.]=]
  ZH [=[收到 \fBSIGTERM\fR 或 \fBSIGINT\fR 后，留给处理中的请求完成、再把待写的日志行写出的
时长（排空之后日志至少还有一秒），到时退出；日志的读取方停滞也不会拖住退出。再收到一次
信号则立即结束等待。
默认 \fB10s\fR。]=])

program_option(LONG drain-grace VALUE DURATION
  BRIEF "停止前照常服务的时长"
  EN [=[On \fBSIGTERM\fR or \fBSIGINT\fR, time that the service keeps serving as before
while \fB/healthz\fR answers 503, so that load balancers stop sending to it before any connection
is closed; then it drains. \fB0\fR skips it. Default: \fB5s\fR.]=]
  ZH [=[收到 \fBSIGTERM\fR 或 \fBSIGINT\fR 后，先照常服务这么久，只让 \fB/healthz\fR 返回 503，
好让负载均衡器在任何连接被关闭之前停止转发；之后才开始排空。\fB0\fR 表示跳过。默认 \fB5s\fR。]=])

program_option(LONG threads VALUE N
  BRIEF "事件循环线程数"
  EN [=[Number of event-loop threads, 1 to 256. Checked against what the system allows at
start. Default: one per processor that the process may use, at most 256: those of its CPU
affinity (\fBtaskset\fR(1), \fBCPUAffinity=\fR), fewer when its cgroup's CPU quota
(\fBcpu.max\fR, or \fBcpu.cfs_quota_us\fR under cgroup v1; \fBCPUQuota=\fR, a container's CPU
limit) allows less, a fraction counted as a whole processor.]=]
  ZH [=[事件循环线程数，1 到 256。启动时按系统允许的上限检查。默认每个本进程可用的处理器一个，
最多 256 个：即其 CPU 亲和性（\fBtaskset\fR(1)、\fBCPUAffinity=\fR）所含的处理器；若所在 cgroup 的
CPU 配额（\fBcpu.max\fR，cgroup v1 下为 \fBcpu.cfs_quota_us\fR；即 \fBCPUQuota=\fR、容器的 CPU 限制）
允许的更少，则取配额，不足一个按一个计。]=])

program_option(LONG tls-cert VALUE FILE FILES
  BRIEF "TLS 证书（PEM）"
  EN [=[PEM certificate (chain). Given together with \fB\-\-tls\-key\fR, the service speaks
HTTPS, with HTTP/2 offered by ALPN. Read again on \fBSIGHUP\fR.]=]
  ZH [=[PEM 格式的证书（链）。与 \fB\-\-tls\-key\fR 一起给出时以 HTTPS 提供服务，并通过 ALPN
提供 HTTP/2。收到 \fBSIGHUP\fR 时重新读取。]=])

program_option(LONG tls-key VALUE FILE FILES
  BRIEF "TLS 私钥（PEM）"
  EN [=[PEM private key of \fB\-\-tls\-cert\fR. Read again on \fBSIGHUP\fR.]=]
  ZH [=[\fB\-\-tls\-cert\fR 对应的 PEM 格式私钥。收到 \fBSIGHUP\fR 时重新读取。]=])

program_option(LONG log-format VALUE FORMAT CHOICES json text
  BRIEF "日志格式"
  EN [=[\fBjson\fR: one JSON object per line on standard error, for every request and for
start, reload, stop and errors; \fBtext\fR: one human-readable line each instead.
Default: \fBjson\fR.]=]
  ZH [=[\fBjson\fR：每个请求以及启动、重新加载、停止和错误各在标准错误输出一行 JSON 对象；
\fBtext\fR：改为每条一行便于阅读的文字。默认 \fBjson\fR。]=])

program_option(LONG trusted-proxies VALUE CIDRS
  BRIEF "可信代理的网段"
  EN [=[Comma-separated networks (\fB10.0.0.0/8,2001:db8::/32\fR) of the proxies in front of
the service. For a request whose peer is in one of them, the log names the client that
\fBForwarded\fR (or, without it, \fBX\-Forwarded\-For\fR) gives: the nearest address in the
list that is not a trusted proxy. From any other peer those fields are ignored. Default: none.]=]
  ZH [=[以逗号分隔的前置代理网段（如 \fB10.0.0.0/8,2001:db8::/32\fR）。对端属于这些网段时，
日志记录 \fBForwarded\fR（没有时为 \fBX\-Forwarded\-For\fR）给出的客户端：列表中离服务最近、
且本身不是可信代理的地址。来自其他对端的这些字段一律不予理会。默认不信任任何代理。]=])

program_option(SHORT h LONG help
  BRIEF "显示帮助"
  EN [=[Print the usage text (in Chinese) and exit.]=]
  ZH [=[显示用法说明后退出。]=])

program_option(LONG version
  BRIEF "显示版本"
  EN [=[Print the version and exit.]=]
  ZH [=[显示版本后退出。]=])
