/*
 * Turns command-line arguments into a serverOptions value and supplies the help text. parseOptions
 * finds each name in the table from valueOptions, whose entry checks the value and writes it to
 * its field. Checks that involve the final values run after the loop, so the order of options does
 * not matter to them. The first error ends parsing and is returned as a message.
 */
#include "server/options.h"

#include <charconv>
#include <functional>

namespace orvale::server {
namespace {

std::expected<std::int64_t, Error> parseCount(std::string_view name, std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that does not fit, so the end test is what refuses
  // "12x". Empty text and overflow arrive through ec.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return std::unexpected(Error("选项 --" + std::string(name) + " 需要一个非负整数，收到 \"" +
                                 std::string(text) + "\""));
  }
  return v;
}

// One option that takes a value. The name has no leading dashes, and set receives the raw text.
struct option {
  std::string_view name;
  std::function<std::expected<void, Error>(serverOptions&, std::string_view)> set;
};

std::expected<void, Error> setCount(std::int64_t& field, std::string_view name,
                                    std::string_view text) {
  auto v = parseCount(name, text);
  if (!v) return std::unexpected(v.error());
  // Reached only after a successful parse, so a bad value leaves the field as it was.
  field = *v;
  return {};
}

const std::vector<option>& valueOptions() {
  // Built once and kept for the life of the program, because parseOptions holds a pointer to an
  // entry after its search loop. An option added here also needs its line in usageText.
  static const std::vector<option> options = {
      {"listen",
       [](serverOptions& o, std::string_view v) -> std::expected<void, Error> {
         o.listen = v;
         return {};
       }},
      {"keys",
       [](serverOptions& o, std::string_view v) -> std::expected<void, Error> {
         o.keysFile = v;
         return {};
       }},
      {"db",
       [](serverOptions& o, std::string_view v) -> std::expected<void, Error> {
         o.db = v;
         return {};
       }},
      {"daily-limit", [](serverOptions& o,
                         std::string_view v) { return setCount(o.dailyLimit, "daily-limit", v); }},
      {"rate-limit",
       [](serverOptions& o, std::string_view v) { return setCount(o.rateLimit, "rate-limit", v); }},
      {"max-body",
       [](serverOptions& o, std::string_view v) { return setCount(o.maxBody, "max-body", v); }},
      {"threads",
       [](serverOptions& o, std::string_view v) { return setCount(o.threads, "threads", v); }},
      {"tls-cert",
       [](serverOptions& o, std::string_view v) -> std::expected<void, Error> {
         o.tlsCert = v;
         return {};
       }},
      {"tls-key",
       [](serverOptions& o, std::string_view v) -> std::expected<void, Error> {
         o.tlsKey = v;
         return {};
       }},
  };
  return options;
}

}  // namespace

std::expected<serverOptions, Error> parseOptions(const std::vector<std::string>& args) {
  serverOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on, so a wrong option after --help is still reported as an error.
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
    // Splits at the first '=', so a value may itself contain one. Without '=', eq is npos and
    // substr takes the whole argument as the name.
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const option* opt = nullptr;
    for (const auto& candidate : valueOptions()) {
      if (candidate.name == name) opt = &candidate;
    }
    if (opt == nullptr) return std::unexpected(Error("未知选项 --" + std::string(name)));
    std::string_view value;
    if (eq != std::string_view::npos) {
      // "--db=" gives an empty value here and does not take the next argument.
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Advancing i keeps the value from being read as an option in the next round. It is taken as
      // it stands, even if it begins with dashes.
      value = args[++i];
    } else {
      return std::unexpected(Error("选项 --" + std::string(name) + " 缺少取值"));
    }
    // An option given twice is set twice, so the last value wins.
    if (auto r = opt->set(o, value); !r) return std::unexpected(r.error());
  }
  // The two differ in emptiness exactly when one is given without the other.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    return std::unexpected(Error("--tls-cert 和 --tls-key 须同时给出"));
  }
  // parseCount lets 0 through, since for the limits it means unlimited, so it is refused here.
  if (o.maxBody == 0) return std::unexpected(Error("选项 --max-body 须大于 0"));
  // Parsed just to report a bad address early; the result is dropped and o.listen stays as text.
  if (auto l = parseListen(o.listen); !l) return std::unexpected(l.error());
  return o;
}

std::expected<listenAddress, Error> parseListen(std::string_view text) {
  const auto bad = [&] {
    return std::unexpected(
        Error("监听地址 \"" + std::string(text) + "\" 无效，应为 主机:端口 或 [IPv6 地址]:端口"));
  };
  listenAddress l;
  std::string_view port;
  if (text.starts_with('[')) {
    // For "[::1]:8080" the "]:" is at 4, so the host is the 3 characters from 1 and the port
    // starts at 6. A close of 1 means an empty host, as in "[]:80".
    const auto close = text.find("]:");
    if (close == std::string_view::npos || close == 1) return bad();
    l.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits host from port, and a second colon before it is refused: "::1:8080"
    // must be written with brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 ||
        text.substr(0, colon).find(':') != std::string_view::npos) {
      return bad();
    }
    l.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The whole port text must be a number from 0 to 65535, so "80a" and "65536" are refused, while
  // 0 passes and asks for a free port.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), l.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || l.port < 0 ||
      l.port > 65535) {
    return bad();
  }
  return l;
}

// The defaults below are plain text, not read from serverOptions, so a changed default must be
// changed here too.
std::string usageText() {
  return R"(用法：orvale-server [选项]

orvale 的查询服务：在本机提供 IP 地址位置查询接口（GET 与 POST /api/v1/lookup），
数据来自 libloc 位置数据库，国家和地区名称取自 ICU 的简体中文名称。

选项：
  --listen 地址        监听地址，主机:端口 或 [IPv6 地址]:端口（默认 127.0.0.1:8080；端口 0 表示任选空闲端口）
  --keys 文件          API 密钥文件：每行一个密钥，忽略空行和以 # 开头的行
  --db 文件            位置数据库文件（默认 /usr/share/libloc-location/location.db）
  --daily-limit 数量   每个密钥每天可查询的地址数（默认 10000；0 表示不限）
  --rate-limit 次数    每个密钥每分钟可发出的请求数（默认 600；0 表示不限）
  --max-body 字节      POST 请求体的上限（默认 65536）
  --threads 数量       处理请求的线程数（默认按处理器核数，至少 8）
  --tls-cert 文件      TLS 证书（PEM）；与 --tls-key 一起给出时以 HTTPS 提供服务
  --tls-key 文件       TLS 私钥（PEM）
  -h, --help           显示本帮助
  --version            显示版本

环境变量：
  ORVALE_SERVER_KEYS   以逗号分隔的 API 密钥，与 --keys 中的密钥合并使用

至少要配置一个密钥，否则服务不会启动。收到 SIGINT 或 SIGTERM 时停止监听并退出。
)";
}

}  // namespace orvale::server
