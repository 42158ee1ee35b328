#include "server/options.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "base/text.h"
#include "base/uri.h"
#include "server/calendar.h"
#include "server/forwarded.h"

namespace orvale::server {
namespace {

std::expected<std::int64_t, Error> parseCount(std::string_view name, std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return std::unexpected(Error("选项 --" + std::string(name) + " 需要一个非负整数，收到 \"" +
                                 std::string(text) + "\""));
  }
  return v;
}

struct option {
  std::string_view name;
  std::function<std::expected<void, Error>(serverOptions&, std::string_view)> set;
};

using setResult = std::expected<void, Error>;

setResult setCount(std::int64_t& field, std::string_view name, std::string_view text) {
  auto v = parseCount(name, text);
  if (!v) return std::unexpected(v.error());
  field = *v;
  return {};
}

setResult setDuration(cli::duration& field, std::string_view name, std::string_view text) {
  auto d = cli::parseDuration(text);
  if (!d || *d <= 0) {
    return std::unexpected(Error("选项 --" + std::string(name) +
                                 " 需要一个大于 0 的时长（如 10s、1m），收到 \"" +
                                 std::string(text) + "\""));
  }
  field = *d;
  return {};
}

// A duration where 0 turns the thing off: "0", "0s" and "0ms" alike.
setResult setDurationOrOff(cli::duration& field, std::string_view name, std::string_view text) {
  if (const auto d = cli::parseDuration(text); text == "0" || (d && *d == 0)) {
    field = 0;
    return {};
  }
  return setDuration(field, name, text);
}

setResult setText(std::string& field, std::string_view text) {
  field = text;
  return {};
}

const std::vector<option>& valueOptions() {
  static const std::vector<option> options = {
      {"listen",
       [](serverOptions& o, std::string_view v) -> setResult {
         o.listen.emplace_back(v);
         return {};
       }},
      {"metrics-listen",
       [](serverOptions& o, std::string_view v) { return setText(o.metricsListen, v); }},
      {"keys", [](serverOptions& o, std::string_view v) { return setText(o.keysFile, v); }},
      {"db", [](serverOptions& o, std::string_view v) { return setText(o.db, v); }},
      {"mmdb",
       [](serverOptions& o, std::string_view v) -> setResult {
         o.mmdb.emplace_back(v);
         return {};
       }},
      {"max-data-age",
       [](serverOptions& o, std::string_view v) {
         return setCount(o.maxDataAgeDays, "max-data-age", v);
       }},
      {"watch-interval",
       [](serverOptions& o, std::string_view v) -> setResult {
         // Shorter looks would only keep a processor busy.
         auto set = setDurationOrOff(o.watchInterval, "watch-interval", v);
         if (set && o.watchInterval != 0 && o.watchInterval < cli::kSecond / 10) {
           return std::unexpected(
               Error("选项 --watch-interval 须为 0 或至少 100ms，收到 \"" + std::string(v) + "\""));
         }
         return set;
       }},
      {"state", [](serverOptions& o, std::string_view v) { return setText(o.state, v); }},
      {"day-zone",
       [](serverOptions& o, std::string_view v) -> setResult {
         auto zone = canonicalZone(v);
         if (!zone) return std::unexpected(Error::wrap("选项 --day-zone: ", zone.error()));
         o.dayZone = *zone;
         return {};
       }},
      {"daily-limit", [](serverOptions& o,
                         std::string_view v) { return setCount(o.dailyLimit, "daily-limit", v); }},
      {"rate-limit",
       [](serverOptions& o, std::string_view v) { return setCount(o.rateLimit, "rate-limit", v); }},
      {"max-body",
       [](serverOptions& o, std::string_view v) { return setCount(o.maxBody, "max-body", v); }},
      {"max-unsent",
       [](serverOptions& o, std::string_view v) { return setCount(o.maxUnsent, "max-unsent", v); }},
      {"max-header",
       [](serverOptions& o, std::string_view v) { return setCount(o.maxHeader, "max-header", v); }},
      {"max-connections",
       [](serverOptions& o, std::string_view v) {
         o.maxConnectionsGiven = true;
         return setCount(o.maxConnections, "max-connections", v);
       }},
      {"max-connections-per-address",
       [](serverOptions& o, std::string_view v) {
         return setCount(o.maxConnectionsPerAddress, "max-connections-per-address", v);
       }},
      {"backlog",
       [](serverOptions& o, std::string_view v) { return setCount(o.backlog, "backlog", v); }},
      {"header-timeout",
       [](serverOptions& o, std::string_view v) {
         return setDuration(o.headerTimeout, "header-timeout", v);
       }},
      {"idle-timeout",
       [](serverOptions& o, std::string_view v) {
         return setDuration(o.idleTimeout, "idle-timeout", v);
       }},
      {"drain-time", [](serverOptions& o,
                        std::string_view v) { return setDuration(o.drainTime, "drain-time", v); }},
      {"drain-grace",
       [](serverOptions& o, std::string_view v) {
         return setDurationOrOff(o.drainGrace, "drain-grace", v);
       }},
      {"threads",
       [](serverOptions& o, std::string_view v) { return setCount(o.threads, "threads", v); }},
      {"tls-cert", [](serverOptions& o, std::string_view v) { return setText(o.tlsCert, v); }},
      {"tls-key", [](serverOptions& o, std::string_view v) { return setText(o.tlsKey, v); }},
      {"trusted-proxies",
       [](serverOptions& o, std::string_view v) -> setResult {
         auto parsed = parseNetworks(v);
         if (!parsed) {
           return std::unexpected(Error("选项 --trusted-proxies: " + parsed.error().text()));
         }
         o.trustedProxies = v;
         return {};
       }},
      {"log-format",
       [](serverOptions& o, std::string_view v) -> setResult {
         if (v == "json") {
           o.log = logFormat::json;
         } else if (v == "text") {
           o.log = logFormat::text;
         } else {
           return std::unexpected(
               Error("选项 --log-format 只接受 json 或 text，收到 \"" + std::string(v) + "\""));
         }
         return {};
       }},
  };
  return options;
}

// Limits that must be positive to make sense; 0 would refuse everything.
setResult checkPositive(const serverOptions& o) {
  const std::pair<std::string_view, std::int64_t> positive[] = {
      {"max-body", o.maxBody},
      {"max-unsent", o.maxUnsent},
      {"max-header", o.maxHeader},
      {"max-connections", o.maxConnections},
      {"backlog", o.backlog}};
  for (const auto& [name, value] : positive) {
    if (value == 0) return std::unexpected(Error("选项 --" + std::string(name) + " 须大于 0"));
  }
  return {};
}

}  // namespace

std::expected<serverOptions, Error> parseOptions(const std::vector<std::string>& args) {
  serverOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (arg == "--version") {
      o.version = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      return std::unexpected(Error("多余的参数 \"" + std::string(arg) + "\""));
    }
    arg.remove_prefix(2);
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const option* opt = nullptr;
    for (const auto& candidate : valueOptions()) {
      if (candidate.name == name) opt = &candidate;
    }
    if (opt == nullptr) return std::unexpected(Error("未知选项 --" + std::string(name)));
    std::string_view value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return std::unexpected(Error("选项 --" + std::string(name) + " 缺少取值"));
    }
    if (auto r = opt->set(o, value); !r) return std::unexpected(r.error());
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return std::unexpected(Error("--tls-cert 和 --tls-key 须同时给出"));
  }
  if (auto r = checkPositive(o); !r) return std::unexpected(r.error());
  if (o.listen.empty()) o.listen.emplace_back(kDefaultListen);
  for (const auto& l : o.listen) {
    if (auto parsed = parseListen(l); !parsed) return std::unexpected(parsed.error());
  }
  if (!o.metricsListen.empty()) {
    if (auto parsed = parseListen(o.metricsListen); !parsed) return std::unexpected(parsed.error());
  }
  return o;
}

std::expected<listenAddress, Error> parseListen(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(
        Error("监听地址 \"" + std::string(text) + "\" 无效，应为 主机:端口 或 [IPv6 地址]:端口"));
  };
  // Both parts are required; an address holds no "]", and a host name no colon (an IPv6 address
  // is written in brackets).
  const auto split = cli::splitHostPort(text);
  if (!split || !split->colon || split->host.empty() ||
      (split->bracketed && split->host.find(']') != std::string_view::npos)) {
    return bad();
  }
  listenAddress l;
  l.host = split->host;
  const std::string_view port = split->port;
  // Digits only: from_chars would take "-0" as port 0.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), l.port);
  if (port.empty() || !std::ranges::all_of(port, cli::isAsciiDigit) || ec != std::errc() ||
      end != port.data() + port.size() || l.port > 65535) {
    return bad();
  }
  return l;
}

std::string usageText() {
  return R"(用法：orvale-server [选项]
      orvale-server install-data 目录 文件...
      orvale-server keys new|list|revoke|plan ... --keys 文件
      orvale-server usage --keys 文件 [--state ...] [--json]

orvale 的查询服务：在本机提供 IP 地址位置查询接口（GET 与 POST /api/v1/lookup），
数据来自 libloc 位置数据库，国家和地区名称取自 ICU 的简体中文名称。

选项：
  --listen 地址            监听地址，主机:端口 或 [IPv6 地址]:端口，可多次给出（默认 127.0.0.1:8080；端口 0 表示任选空闲端口）
  --metrics-listen 地址    另用一个地址提供 /metrics 与 /healthz（默认与查询接口同一地址）
  --keys 文件              API 密钥文件：每行一个密钥或套餐（plan），# 起注释
  --db 文件                位置数据库文件（默认 /usr/share/libloc-location/location.db）
  --mmdb 文件              MaxMind DB 格式的城市级位置数据（GeoIP2 或 DB-IP 的格式），每个 IP 版本一个或两版合一，
                           可再给一个 ASN 数据文件；未覆盖的地址仍查 --db
  --max-data-age 天数      位置数据库生成超过这么多天时，启动和重新加载时记一条警告（默认 180；0 表示不警告）
  --watch-interval 时长    每隔这么久查看一次数据文件和密钥文件，被替换时自动重新加载（默认 1s；0 表示不查看）
  --state 存储             配额计数的存放处：sqlite:路径（默认，状态目录下的 quota.db）、
                           redis://主机:端口[/库]（多个实例共享额度）或 memory（仅内存，重启即清零）
  --day-zone 时区          每日额度在哪个时区的午夜重置，如 Asia/Shanghai（默认取状态库记录的
                           时区，没有记录时取本机时区并记入状态库；与记录不符时拒绝启动）
  --daily-limit 数量       每个密钥每天可查询的地址数（默认 10000；0 表示不限）
  --rate-limit 次数        每个密钥每分钟可发出的请求数（默认 600；0 表示不限）
  --max-body 字节          请求体的上限（默认 65536）
  --max-unsent 字节        一个 HTTP/2 连接上等待流量控制窗口的应答字节上限，超出后新的
                           请求被拒绝（REFUSED_STREAM；默认 1048576；每个客户端地址另有 8 MiB 的份额）
  --max-header 字节        请求头的上限（默认 8192）
  --max-connections 数量   同时打开的连接数上限（默认 4096）；满额时关闭最久空闲的连接
                           以接纳新连接，没有空闲连接时新连接被拒绝
  --max-connections-per-address 数量
                           同一客户端地址（IPv6 按 /64 计）可同时打开的连接数上限，超出的连接
                           被拒绝（默认 256；0 表示不限；--trusted-proxies 中的代理不受此限）
  --backlog 数量           等待接受的连接队列长度（默认 4096）
  --header-timeout 时长    收齐一个请求的时限（默认 10s）
  --idle-timeout 时长      空闲连接保持的时长（默认 60s）
  --drain-time 时长        停止时等待进行中请求完成的时长（默认 10s）
  --drain-grace 时长       收到 SIGTERM 后照常服务、仅让 /healthz 返回 503 的时长，
                           好让负载均衡器先停止转发（默认 5s；0 表示跳过）
  --threads 数量           事件循环线程数（默认每个可用的处理器一个）
  --tls-cert 文件          TLS 证书（PEM）；与 --tls-key 一起给出时以 HTTPS 提供服务（含 HTTP/2）
  --tls-key 文件           TLS 私钥（PEM）
  --log-format 格式        日志格式：json（默认）或 text
  --trusted-proxies 网段   以逗号分隔的 CIDR；来自这些地址的请求按 Forwarded 或
                           X-Forwarded-For 记录真实客户端地址（默认不信任任何代理）
  -h, --help               显示本帮助
  --version                显示版本

环境变量：
  ORVALE_SERVER_KEYS       以逗号分隔的 API 密钥，与 --keys 中的密钥合并使用
  ORVALE_SERVER_REDIS_PASSWORD  --state 所指 Redis 的密码（不可写在命令行上）
  STATE_DIRECTORY          默认配额文件 quota.db 所在目录（systemd 设置）；未设置时用
                           $XDG_STATE_HOME/orvale-server 或 ~/.local/state/orvale-server

install-data 检查新的 MaxMind DB 文件（能否打开、类型与字段、生成时间是否更新、大小是否合理），
全部通过后才把它们改名放进目录，替换同名的旧文件；正在运行的服务会自动加载。
orvale-update-data 用它从 npm 仓库更新 DB-IP 的城市数据。

keys new --label 标签 [--plan 套餐] 生成一个 256 位的新密钥，只在标准输出上显示这一次，文件中只写其
sha256: 摘要；keys list 列出标签、套餐、摘要前缀和添加日期；keys revoke 标签 吊销密钥；
keys plan 标签 套餐 更换套餐（已用额度保留）。文件经临时文件改名替换，属主和权限不变，
正在运行的服务会自动加载。usage 从配额存储中读出每个密钥今日的用量、剩余额度和本分钟的请求数，
不计入任何用量，可在服务运行时执行。

至少要配置一个密钥，否则服务不会启动。
收到 SIGHUP 时重新加载密钥、TLS 证书和位置数据库；位置数据文件或密钥文件被替换（改名覆盖）后，
一两秒内自动重新加载，无需信号；收到 SIGINT 或 SIGTERM 时先照常服务
--drain-grace 指定的时长（其间 /healthz 返回 503），再停止接受连接，等进行中的请求完成后退出。
)";
}

}  // namespace orvale::server
