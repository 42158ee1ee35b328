#include "bulk/options.h"

#include <algorithm>
#include <charconv>

#include "base/duration.h"
#include "base/text.h"
#include "wire/records.h"

namespace orvale::cli::bulk {
namespace {

// One option: its long and short names, and whether it takes a value.
struct optionDef {
  std::string_view longName;
  std::string_view shortName;
  bool takesValue;
};

constexpr optionDef kOptions[] = {
    {"url", "u", true},         {"key", "k", true},      {"config", "c", true},
    {"timeout", "t", true},     {"format", "f", true},   {"fields", "", true},
    {"extract", "e", false},    {"strict", "", false},   {"no-dedupe", "", false},
    {"parallel", "p", true},    {"remaining", "", true}, {"quiet", "q", false},
    {"help", "h", false},       {"version", "", false},  {"retry-for", "", true},
    {"ipv4", "4", false},       {"ipv6", "6", false},    {"skip-reserved", "", false},
    {"first", "", false},       {"column", "", true},    {"summary", "", false},
    {"top", "", true},          {"no-cache", "", false}, {"cache-ttl", "", true},
    {"clear-cache", "", false},
};

const optionDef* findOption(std::string_view name, bool isLong) {
  for (const optionDef& s : kOptions) {
    if ((isLong ? s.longName : s.shortName) == name && !name.empty()) return &s;
  }
  return nullptr;
}

std::expected<outputFormat, Error> parseFormat(std::string_view v) {
  if (v == "text") return outputFormat::text;
  if (v == "jsonl") return outputFormat::jsonl;
  if (v == "csv") return outputFormat::csv;
  if (v == "tsv") return outputFormat::tsv;
  return fail("--format 的值无效: " + quote(v) + "（可选 text、jsonl、csv、tsv）");
}

std::expected<std::vector<std::string>, Error> parseFields(std::string_view v) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= v.size();) {
    const std::size_t comma = std::min(v.find(',', at), v.size());
    const std::string name = asciiLower(trim(v.substr(at, comma - at)));
    at = comma + 1;
    if (name.empty()) continue;
    const auto& known = fieldNames();
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string list;
      for (std::string_view k : known) list += (list.empty() ? "" : ",") + std::string(k);
      return fail("--fields 里的字段无效: " + quote(name) + "（可选 " + list + "）");
    }
    out.push_back(name);
  }
  if (out.empty()) return fail("--fields 不能为空");
  return out;
}

// A whole number from `low` to `high` as the value of the option `name`.
std::expected<int, Error> parseCount(std::string_view name, std::string_view v, int low, int high) {
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < low || n > high) {
    return fail(std::string(name) + " 的值必须是 " + std::to_string(low) + " 到 " +
                std::to_string(high) + " 之间的整数: " + quote(v));
  }
  return n;
}

Status apply(bulkFlags& f, const optionDef& s, std::string value) {
  const std::string_view n = s.longName;
  flagValues& settings = f.settings;
  if (n == "url") {
    settings.baseURL = std::move(value);
  } else if (n == "key") {
    settings.apiKey = std::move(value);
  } else if (n == "config") {
    settings.configPath = std::move(value);
  } else if (n == "timeout") {
    auto d = parseDuration(value);
    if (!d) return fail(Error::wrap("--timeout 的值无效: ", std::move(d.error())));
    settings.timeout = *d;
  } else if (n == "format") {
    auto format = parseFormat(value);
    if (!format) return fail(std::move(format.error()));
    f.format = *format;
  } else if (n == "fields") {
    auto fields = parseFields(value);
    if (!fields) return fail(std::move(fields.error()));
    f.fields = std::move(*fields);
  } else if (n == "parallel") {
    auto parallel = parseCount("--parallel", value, 1, kMaxParallel);
    if (!parallel) return fail(std::move(parallel.error()));
    f.parallel = *parallel;
  } else if (n == "remaining") {
    if (value.empty()) return fail("--remaining 需要一个文件名");
    f.remainingPath = std::move(value);
  } else if (n == "retry-for") {
    auto d = parseDuration(value);
    if (!d) return fail(Error::wrap("--retry-for 的值无效: ", std::move(d.error())));
    if (*d < 0) return fail("--retry-for 不能为负: " + quote(value));
    f.retryFor = std::chrono::milliseconds(*d / 1'000'000);
  } else if (n == "summary") {
    f.summary = true;
  } else if (n == "top") {
    auto top = parseCount("--top", value, 1, 10'000);
    if (!top) return fail(std::move(top.error()));
    f.top = static_cast<std::size_t>(*top);
  } else if (n == "cache-ttl") {
    auto d = parseDuration(value);
    if (!d) return fail(Error::wrap("--cache-ttl 的值无效: ", std::move(d.error())));
    if (*d < 1'000'000'000) return fail("--cache-ttl 至少为 1s: " + quote(value));
    f.cacheTTL = std::chrono::seconds(*d / 1'000'000'000);
  } else if (n == "no-cache") {
    f.cache = false;
  } else if (n == "clear-cache") {
    f.clearCache = true;
  } else if (n == "extract") {
    f.extract = true;
  } else if (n == "ipv4") {
    f.onlyIPv4 = true;
  } else if (n == "ipv6") {
    f.onlyIPv6 = true;
  } else if (n == "skip-reserved") {
    f.skipReserved = true;
  } else if (n == "first") {
    f.firstOnly = true;
  } else if (n == "column") {
    if (trim(value).empty() || value == "0") return fail("--column 需要列号（从 1 起）或列名");
    f.column = std::string(trim(value));
  } else if (n == "strict") {
    f.strict = true;
  } else if (n == "no-dedupe") {
    f.dedupe = false;
  } else if (n == "quiet") {
    f.quiet = true;
  } else if (n == "help") {
    f.help = true;
  } else if (n == "version") {
    f.version = true;
  }
  // orvale's settings code asks which of its options were given, by either name.
  if (n == "url" || n == "key" || n == "config" || n == "timeout") {
    settings.set.insert(std::string(s.longName));
  }
  return {};
}

Status checkCombination(const bulkFlags& f) {
  if (!f.fields.empty() && f.format == outputFormat::text) {
    return fail("--fields 只用于 jsonl、csv 和 tsv 格式");
  }
  if (f.onlyIPv4 && f.onlyIPv6) return fail("-4 和 -6 不能同时使用");
  if (f.firstOnly && !f.extract) return fail("--first 只用于 --extract");
  if (f.summary && !f.fields.empty()) return fail("--fields 不能与 --summary 同时使用");
  return {};
}

}  // namespace

const std::vector<std::string_view>& fieldNames() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const jsonField& f : resultFields()) out.push_back(f.key);
    for (const jsonField& f : resultDetailFields()) out.push_back(f.key);
    out.push_back(kCachedField);
    return out;
  }();
  return names;
}

std::expected<bulkFlags, Error> parseBulkFlags(const std::vector<std::string>& args) {
  bulkFlags f;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      f.files.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    const bool isLong = a[1] == '-';
    std::string_view name = std::string_view(a).substr(isLong ? 2 : 1);
    std::optional<std::string> value;
    if (isLong) {
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
    } else if (name.size() > 1) {
      // -p8 and -fcsv: a short option's value may follow it directly.
      value = std::string(name.substr(1));
      name = name.substr(0, 1);
    }
    const optionDef* s = findOption(name, isLong);
    if (s == nullptr) return fail("未知选项: " + quote(a));
    if (!s->takesValue && value) return fail("选项 " + quote(a) + " 不带值");
    if (s->takesValue && !value) {
      if (i + 1 >= args.size()) return fail("选项 " + quote(a) + " 需要一个值");
      value = args[++i];
    }
    if (auto applied = apply(f, *s, value.value_or("")); !applied) return fail(applied.error());
  }
  if (auto ok = checkCombination(f); !ok) return fail(ok.error());
  return f;
}

void printBulkUsage(const writer& out) {
  const std::string text =
      "用法：\n"
      "  orvale-bulk [选项] [文件...]\n"
      "\n"
      "从文件或标准输入（未给文件或文件名为 - 时）读取 IP 地址，每行一个，批量查询，\n"
      "按输入顺序把结果流式写到标准输出。\n"
      "\n"
      "选项：\n" +
      settingsUsage() + "  -t, --timeout DURATION 单个请求的超时（默认 " +
      durationText(defaultTimeout) +
      "）\n"
      "  -f, --format FORMAT    输出格式：text、jsonl、csv、tsv（输出到终端时默认 text，\n"
      "                         否则默认 jsonl）\n"
      "      --fields LIST      输出的字段及顺序，逗号分隔，如 ip,country,city,isp\n"
      "  -e, --extract          从任意文本（日志、CSV）里提取所有 IPv4 和 IPv6 地址\n"
      "  -4, --ipv4             只查询 IPv4 地址\n"
      "  -6, --ipv6             只查询 IPv6 地址\n"
      "      --skip-reserved    不查询私有、回环、文档等特殊用途的地址\n"
      "      --first            每行只取第一个地址（用于 --extract）\n"
      "      --column COLUMN    只看 CSV/TSV 的这一列：列号（从 1 起）或标题行里的列名\n"
      "      --strict           遇到不是 IP 地址的行即停止（退出码 2）\n"
      "      --no-dedupe        重复的地址也逐个查询（默认每个不同的地址只查一次）\n"
      "  -p, --parallel N       同时进行的请求数（默认 " +
      std::to_string(kDefaultParallel) + "，最多 " + std::to_string(kMaxParallel) +
      "）\n"
      "      --summary          不逐行输出，最后按国家/地区、省份/城市、运营商和 AS 号汇总\n"
      "      --top N            汇总里每项列出的条数（默认 10），其余合为一行\n"
      "      --remaining FILE   额度用完或查询中断时，把还没有结果的输入行写入 FILE\n"
      "      --retry-for DURATION 服务连不上或暂时不可用时，最多等待多久再放弃（默认 5m）\n"
      "      --no-cache         不读也不写本地缓存，每个地址都向服务查询\n"
      "      --cache-ttl DURATION 本地缓存的结果多久内有效（默认 " +
      std::to_string(std::chrono::duration_cast<std::chrono::hours>(kDefaultCacheTTL).count()) +
      "h，一周）\n"
      "      --clear-cache      清除本地缓存后退出\n"
      "  -q, --quiet            不显示进度和汇总\n"
      "  -h, --help             显示帮助\n"
      "      --version          显示版本\n"
      "\n"
      "服务地址、密钥和超时的设置方式与 orvale 相同：命令行 > 环境变量 > 配置文件 > 默认值。\n"
      "\n"
      "环境变量：\n"
      "  ORVALE_URL\n"
      "  ORVALE_API_KEY\n"
      "  ORVALE_TIMEOUT\n"
      "  ORVALE_CONFIG\n"
      "\n"
      "退出码：0 全部查询完成；1 有地址未能查询；2 用法或设置错误。\n";
  (void)out(text);
}

}  // namespace orvale::cli::bulk
