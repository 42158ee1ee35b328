# The options of orvale-bulk, in the order of its usage text: the one place that the OPTIONS
# sections of orvale-bulk(1) (English and Chinese) and the bash, zsh and fish completions are made
# from (packaging/generate.cmake says how; docs/man/orvale.options.cmake lists the arguments).
# A test checks this list against `orvale-bulk --help`.

# Files follow, or are mixed with, the options; none or "-" is standard input.
program_operands(NAME "FILE" BRIEF "地址列表文件" FILES)

include(${CMAKE_CURRENT_LIST_DIR}/client-settings.options.cmake)

program_option(SHORT t LONG timeout VALUE DURATION
  BRIEF "请求超时"
  EN [=[Time limit for each request to the service (each batch), connecting and redirects included.
A duration such as \fB10s\fR, \fB1m30s\fR, \fB500ms\fR or \fB1.5h\fR (units \fBns\fR,
\fBus\fR or \fB\(mcs\fR, \fBms\fR, \fBs\fR, \fBm\fR, \fBh\fR); it must be greater than zero.
Default: \fB10s\fR.]=]
  ZH [=[每个请求的时间上限，包括建立连接和跟随重定向。写法如 \fB10s\fR、\fB1m30s\fR、
\fB500ms\fR 或 \fB1.5h\fR（单位 \fBns\fR、\fBus\fR 或 \fB\(mcs\fR、\fBms\fR、\fBs\fR、\fBm\fR、\fBh\fR），
须大于 0。默认 \fB10s\fR。]=])

program_option(SHORT f LONG format VALUE FORMAT CHOICES text jsonl csv tsv
  BRIEF "输出格式"
  EN [=[Output format: \fBtext\fR (the lines of \fBorvale\fR(1), without the quota line),
\fBjsonl\fR (one JSON object per address with the fields of \fBorvale\fR's results), \fBcsv\fR (RFC 4180 quoting) or
\fBtsv\fR (tabs and control characters written as \fB\et\fR, \fB\en\fR and the like), the last two
with a header row.
Default: \fBtext\fR when standard output is a terminal, \fBjsonl\fR otherwise.]=]
  ZH [=[输出格式：\fBtext\fR（与 \fBorvale\fR(1) 相同的行，不含额度行）、\fBjsonl\fR（每个地址一个
含 \fBorvale\fR 结果各字段的 JSON 对象）、\fBcsv\fR（按 RFC 4180 加引号）或 \fBtsv\fR（制表符和控制字符写成
\fB\et\fR、\fB\en\fR 等），后两种带表头行。标准输出是终端时默认 \fBtext\fR，否则默认 \fBjsonl\fR。]=])

program_option(LONG fields VALUE LIST
  ITEMS ip found reserved category country province city district isp location region note
        country_code asn as_name network latitude longitude time_zone postcode cached
  BRIEF "输出的字段及顺序"
  EN [=[The fields to write and their order, separated by commas, for \fBjsonl\fR, \fBcsv\fR
and \fBtsv\fR: \fBip\fR, \fBfound\fR, \fBreserved\fR, \fBcategory\fR, \fBcountry\fR,
\fBprovince\fR, \fBcity\fR, \fBdistrict\fR, \fBisp\fR, \fBlocation\fR, \fBregion\fR,
\fBnote\fR, and those that \fBorvale\-server\fR adds: \fBcountry_code\fR, \fBasn\fR,
\fBas_name\fR, \fBnetwork\fR, \fBlatitude\fR, \fBlongitude\fR, \fBtime_zone\fR,
\fBpostcode\fR (empty in \fBcsv\fR and \fBtsv\fR, \fB0\fR or \fBnull\fR in \fBjsonl\fR when the
answer has none, or another service sends a value of another kind under that name, such as
\fB\(dqasn\(dq:\(dqAS1\(dq\fR; the rest of the answer is kept), and \fBcached\fR (\fBtrue\fR when the answer came from the local cache,
see \fBCACHE\fR). Default: the first twelve.]=]
  ZH [=[要输出的字段及其顺序，逗号分隔，用于 \fBjsonl\fR、\fBcsv\fR 和 \fBtsv\fR：\fBip\fR、
\fBfound\fR、\fBreserved\fR、\fBcategory\fR、\fBcountry\fR、\fBprovince\fR、\fBcity\fR、
\fBdistrict\fR、\fBisp\fR、\fBlocation\fR、\fBregion\fR、\fBnote\fR，以及
\fBorvale\-server\fR 另给的 \fBcountry_code\fR、\fBasn\fR、\fBas_name\fR、\fBnetwork\fR、
\fBlatitude\fR、\fBlongitude\fR、\fBtime_zone\fR、\fBpostcode\fR（答复中没有，或别的服务在同名下给的是另一种值时，如
\fB\(dqasn\(dq:\(dqAS1\(dq\fR，\fBcsv\fR 和 \fBtsv\fR 中为空，\fBjsonl\fR 中为 \fB0\fR 或 \fBnull\fR，答复的其余部分照常读取），以及 \fBcached\fR（结果来自本地缓存时为
\fBtrue\fR，见“本地缓存”）。默认前十二个。]=])

program_option(SHORT e LONG extract
  BRIEF "从任意文本中提取地址"
  EN [=[Take every IPv4 and IPv6 address out of arbitrary text (log lines, CSV, JSON, URLs,
bracketed IPv6 with a port, a zone after \fB%\fR left off) instead of reading one address per
line. Numbers that only look like addresses are left alone: a dotted run of more than four
numbers (OIDs such as \fB1.3.6.1.4.1\fR), four numbers glued to a word or to a name and a slash
the way user agents give versions (\fBChrome/120.0.0.0\fR, \fBv1.2.3.4\fR), and \fB::\fR on
its own.]=]
  ZH [=[从任意文本（日志行、CSV、JSON、URL、带端口的方括号 IPv6，\fB%\fR 后的区域标识不计）中
取出所有 IPv4 和 IPv6 地址，而不是每行读一个地址。只是看起来像地址的数字不取：多于四段的点分数字
（如 OID \fB1.3.6.1.4.1\fR）、紧贴在单词或“名称/”之后的四段数字（用户代理里的版本号，如
\fBChrome/120.0.0.0\fR、\fBv1.2.3.4\fR），以及单独的 \fB::\fR。]=])

program_option(SHORT 4 LONG ipv4
  BRIEF "只查询 IPv4 地址"
  EN [=[Look up IPv4 addresses only. With \fB\-\-extract\fR the others are not taken from the
text; in a list, their lines are kept as they are (in \fB\-\-remaining\fR too) and never sent.]=]
  ZH [=[只查询 IPv4 地址。用 \fB\-\-extract\fR 时不从文本中取其他地址；在地址列表里，其他地址的
行原样保留（\fB\-\-remaining\fR 里也是），不会发送。]=])

program_option(SHORT 6 LONG ipv6
  BRIEF "只查询 IPv6 地址"
  EN [=[Look up IPv6 addresses only, as \fB\-4\fR does for IPv4.]=]
  ZH [=[只查询 IPv6 地址，与 \fB\-4\fR 对 IPv4 的做法相同。]=])

program_option(LONG skip-reserved
  BRIEF "不查询特殊用途的地址"
  EN [=[Do not look up addresses of the special-purpose ranges (private, loopback, link-local,
documentation, multicast and the like; the ranges the service answers as reserved), so they
are not charged. They are left out as \fB\-4\fR leaves out IPv6 addresses.]=]
  ZH [=[不查询特殊用途范围内的地址（私有、回环、链路本地、文档、组播等，即服务按保留地址回答的
范围），因此也不计费。它们的处理方式与 \fB\-4\fR 处理 IPv6 地址相同。]=])

program_option(LONG first
  BRIEF "每行只取第一个地址"
  EN [=[With \fB\-\-extract\fR, take only the first address of each line (after \fB\-4\fR,
\fB\-6\fR and \fB\-\-skip\-reserved\fR): the client of a web server's log line, say, and not
the addresses in its URL or its referrer.]=]
  ZH [=[与 \fB\-\-extract\fR 一起使用，每行只取第一个地址（在 \fB\-4\fR、\fB\-6\fR 和
\fB\-\-skip\-reserved\fR 之后），例如网站日志行里的客户端地址，而不是 URL 或来源页里的地址。]=])

program_option(LONG column VALUE COLUMN
  BRIEF "只看 CSV/TSV 的这一列"
  EN [=[Read one column of CSV or TSV input (RFC 4180 quotes; tab-separated when the first
line of the file holds a tab, comma-separated otherwise): its number, from 1, or its name in
the first line of each file, which is then a header and kept as it is. The column holds one
address, or with \fB\-\-extract\fR the text to take addresses from; \fB\-\-remaining\fR keeps
whole lines.]=]
  ZH [=[只读取 CSV 或 TSV 输入的一列（按 RFC 4180 处理引号；文件第一行含制表符时按制表符分隔，
否则按逗号分隔）：列号（从 1 起），或每个文件第一行里的列名，此时第一行是标题行，原样保留。
该列是一个地址，用 \fB\-\-extract\fR 时则是从中提取地址的文本；\fB\-\-remaining\fR 保留整行。]=])

program_option(LONG strict
  BRIEF "遇到无效行即停止"
  EN [=[Stop at the first line that is not an address: what came before it is looked up and
written, nothing after it is sent, and the exit status is 2. Without it such lines are reported
on standard error with their file and line number and skipped.]=]
  ZH [=[遇到第一个不是地址的行即停止：此前的地址照常查询和输出，此后的不再发送，退出码为 2。
不加此选项时，这样的行连同文件名和行号报告在标准错误上，然后跳过。]=])

program_option(LONG no-dedupe
  BRIEF "重复的地址也逐个查询"
  EN [=[Ask for every input line, repeated addresses included. By default each distinct
address is asked once (and charged once); every input line still gets its output line.]=]
  ZH [=[每个输入行都查询，重复的地址也不例外。默认每个不同的地址只查询（和计费）一次，
但每个输入行仍各有一行输出。]=])

program_option(SHORT p LONG parallel VALUE N
  BRIEF "同时进行的请求数"
  EN [=[Requests under way at once (1 to 64): over http each on a connection of its own, over
https as streams of one HTTP/2 connection where the service offers HTTP/2. Default: 4.]=]
  ZH [=[同时进行的请求数（1 到 64）：经 http 时各用一条连接，经 https 且服务提供 HTTP/2 时作为
同一条 HTTP/2 连接上的流。默认 4。]=])

program_option(LONG summary
  BRIEF "只输出汇总"
  EN [=[Write, instead of a line per address, counts and shares of the results at the end:
by country (or the reserved range), province and city, network operator and AS number, each
input line counted once, the largest first. As a table with \fB\-\-format text\fR (the default
on a terminal), one JSON object with \fBjsonl\fR
(\fB{"total":N,"country":[{"key":K,"count":C,"share":S},\fR ...\fB],"region":\fR ...\fB}\fR, with
\fB"isp"\fR and \fB"asn"\fR too, the rest under a \fBnull\fR key), rows of
dimension, key, count and share with \fBcsv\fR and \fBtsv\fR. It is counted as the results come,
in memory that grows with the number of distinct keys, not of addresses. Not with
\fB\-\-fields\fR; no journal is kept beside \fB\-\-remaining\fR, as nothing is written before
the end, and should the summary not get out, the input and \fB\-\-remaining\fR are left as they
were.]=]
  ZH [=[不逐行输出结果，而在最后输出汇总：按国家/地区（或保留地址范围）、省份/城市、运营商和
AS 号统计数量和占比，每个输入行计一次，从多到少。\fB\-\-format text\fR（终端上的默认）为表格，
\fBjsonl\fR 为一个 JSON 对象（\fB{"total":N,"country":[{"key":K,"count":C,"share":S},\fR ...
\fB],"region":\fR ...\fB}\fR，另有 \fB"isp"\fR 和 \fB"asn"\fR，其余合为 \fBnull\fR 键），\fBcsv\fR 和 \fBtsv\fR 为
维度、键、数量、占比各一列的行。边查询边统计，内存只随不同键的个数增长，与地址数无关。不能与
\fB\-\-fields\fR 同用；此时 \fB\-\-remaining\fR 旁不记录进度（结束前什么也不写出），汇总写不出去时
输入和 \fB\-\-remaining\fR 保持原样。]=])

program_option(LONG top VALUE N
  BRIEF "汇总每项列出的条数"
  EN [=[Rows of each dimension in \fB\-\-summary\fR (1 to 10000), the rest added up in one
more row. Default: 10.]=]
  ZH [=[\fB\-\-summary\fR 中每项列出的条数（1 到 10000），其余合计为一行。默认 10。]=])

program_option(LONG remaining VALUE FILE FILES
  BRIEF "还没有结果的输入行写入此文件"
  EN [=[When the run stops early (the daily allowance ran out, the service stayed away, the
output could not be written, an interruption), write the input lines that still lack a result
to \fIFILE\fR, in input order: the address lines not answered, and the lines that ask for
nothing (comments, lines that are not addresses), as they were; with \fB\-\-extract\fR, each
line of the text that holds an address not answered, whole. Written empty when everything was
answered; put in place by renaming at the end, so an unfinished run never leaves it half
written. Without \fB\-\-extract\fR, \fIFILE\fR may be the input itself, so the same command
finishes the job later; with it, naming an input is refused (its lines without addresses would
be lost). \fIFILE\fR must be a regular file or not exist yet: a device (\fB/dev/null\fR), a
pipe or a directory there is refused, as renaming would replace it. While the run goes on, \fIFILE\fB.journal\fR records which results were written:
should the run be killed before it writes \fIFILE\fR, the same command reads the journal and
goes on where it ended, writing nothing twice (input files only; standard input cannot be read
again). Results written to a regular file (\fB>>\fR) are settled exactly, each write being
announced in the journal before it is made; into a pipe, a kill in the instant between a write
and its record can repeat that write's results.]=]
  ZH [=[运行提前结束时（当日额度用完、服务一直不可用、输出写不进去、被中断），把还没有结果的
输入行按输入顺序写入 \fIFILE\fR：未查询的地址行，以及不需查询的行（注释、不是地址的行）原样
保留；用 \fB\-\-extract\fR 时，是文本中含有未查询地址的整行。全部完成时写成空文件。文件在结束时
以改名的方式放到位，未完成的运行不会留下写了一半的文件。不用 \fB\-\-extract\fR 时 \fIFILE\fR
可以就是输入文件，之后用同一条命令即可继续；用它时不能是输入文件（没有地址的行会丢失），会被拒绝。
\fIFILE\fR 须是普通文件或尚不存在：设备（\fB/dev/null\fR）、管道或目录会被改名替换掉，因而被拒绝。
运行期间 \fIFILE\fB.journal\fR 记录哪些结果已经输出：运行在写出 \fIFILE\fR 之前被强行结束时，
同一条命令会读取它，从结束处接着做，不会重复输出（仅限输入文件；标准输入无法再读一次）。结果写入
普通文件（\fB>>\fR）时，每次写出前先在记录里预告，因而能精确判断；写入管道时，若恰在写出和记录之间
被强行结束，那一次写出的结果可能重复。]=])

program_option(LONG retry-for VALUE DURATION
  BRIEF "服务不可用时最多等待多久"
  EN [=[How long to wait for a service that cannot be reached or is unavailable for a while
(refused connections, connections reset or closed under a request, timeouts, 502, 503 and
504 answers) before the run gives up and keeps what is left: the request is sent again after
pauses that double from half a second up to 30 seconds, each somewhat shortened at random,
every request waiting together. Each wait is reported on standard error (on the progress line
on a terminal). \fB0\fR gives up at the first such failure. Default: \fB5m\fR.]=]
  ZH [=[服务连不上或暂时不可用时（连接被拒绝、请求中连接被重置或关闭、超时、502、503、504），
最多等待多久再放弃并保存剩下的输入：请求在暂停后重发，暂停从半秒起逐次加倍，最长 30 秒，每次
随机缩短一些，所有请求一起等待。每次等待都报告在标准错误上（终端上显示在进度行里）。
\fB0\fR 表示第一次这样的失败就放弃。默认 \fB5m\fR。]=])

program_option(LONG no-cache
  BRIEF "不使用本地缓存"
  EN [=[Neither read nor write the local cache (see \fBCACHE\fR): every address is asked of the
service.]=]
  ZH [=[不读也不写本地缓存（见“本地缓存”）：每个地址都向服务查询。]=])

program_option(LONG cache-ttl VALUE DURATION
  BRIEF "本地缓存的结果多久内有效"
  EN [=[How old a cached answer may be and still be used, a duration as for \fB\-\-timeout\fR of
at least \fB1s\fR; older answers are asked again and left out when the cache is written.
Default: \fB168h\fR (a week; the service's data changes monthly).]=]
  ZH [=[缓存的结果在多长时间内仍然使用，写法与 \fB\-\-timeout\fR 相同，至少 \fB1s\fR；更旧的结果
重新查询，写缓存时也不再保留。默认 \fB168h\fR（一周；服务的数据每月更新）。]=])

program_option(LONG clear-cache
  BRIEF "清除本地缓存后退出"
  EN [=[Remove the cached answers of every service and exit.]=]
  ZH [=[清除所有服务的缓存结果，然后退出。]=])

program_option(SHORT q LONG quiet
  BRIEF "不显示进度和汇总"
  EN [=[Show no progress line and no summary or quota line; warnings and errors still show.]=]
  ZH [=[不显示进度行，也不显示汇总和额度行；警告和错误照常显示。]=])

program_option(SHORT h LONG help
  BRIEF "显示帮助"
  EN [=[Print the usage text (in Chinese) and exit.]=]
  ZH [=[显示用法说明后退出。]=])

program_option(LONG version
  BRIEF "显示版本"
  EN [=[Print the version and exit.]=]
  ZH [=[显示版本后退出。]=])
