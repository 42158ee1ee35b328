/*
 * Parses the command line into flagValues and a list of addresses, and prints the usage text.
 * parseFlags walks the arguments once, writing values through a table of pointers into its own
 * result, and stops at the first argument that is no option. Bad input leaves through failure,
 * which prints the message and the usage and also returns the error. The names given are kept as
 * typed, so flagGiven can tell an option set to an empty value from one left out.
 */
#include "client/flags.h"

#include <variant>

#include "base/text.h"

namespace orvale::cli {

namespace {

// One defined option name and the field it writes: text options hold a std::string*, duration
// options a duration*, switches a bool*. Long and short names of a pair point at the same field.
struct option {
  std::string_view name;
  std::variant<std::string*, duration*, bool*> field;
};

// The entries point into `v`, so it must stay in place while the table is in use.
std::vector<option> defineOptions(flagValues& v) {
  return {
      {"url", &v.baseURL},       {"u", &v.baseURL},    {"key", &v.apiKey},      {"k", &v.apiKey},
      {"config", &v.configPath}, {"c", &v.configPath}, {"timeout", &v.timeout}, {"t", &v.timeout},
      {"json", &v.asJSON},       {"j", &v.asJSON},     {"version", &v.version},
  };
}

const option* findOption(const std::vector<option>& options, std::string_view name) {
  for (const auto& o : options) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

parsedFlags failure(const writer& out, std::string message) {
  (void)out(message + "\n");
  printUsage(out);
  parsedFlags r;
  r.outcome = parseOutcome::error;
  r.error = Error(std::move(message));
  return r;
}

// An argument that names an option, split at the first "=" after the name's first character.
struct optionArg {
  std::string_view name;
  // Without "=" this is nullopt; "name=" gives an empty value, which is a value all the same.
  std::optional<std::string_view> value;
};

optionArg splitOption(std::string_view text) {
  // Only the first "=" splits, so "key=a=b" gives the name "key" and the value "a=b".
  const std::size_t eq = text.find('=', 1);
  if (eq == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace

parsedFlags parseFlags(const std::vector<std::string>& args, const writer& out) {
  parsedFlags result;
  const std::vector<option> options = defineOptions(result.values);
  std::set<std::string, std::less<>> given;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One dash or two mean the same, so "-url" and "--url" both work. The text can't be empty
    // here, as "--" was handled above and `a` has at least two characters; text[0] relies on that.
    const std::string_view text = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    if (text[0] == '-' || text[0] == '=') return failure(out, "bad flag syntax: " + a);
    ++i;
    const optionArg arg = splitOption(text);
    const std::string name(arg.name);
    const option* o = findOption(options, arg.name);
    if (o == nullptr) {
      // Help is not in the table, so it is recognised only after the search fails. It ends parsing
      // at once and returns a fresh result, without the values read so far.
      if (name == "h" || name == "help") {
        printUsage(out);
        parsedFlags help;
        help.outcome = parseOutcome::help;
        return help;
      }
      return failure(out, "flag provided but not defined: -" + name);
    }
    if (auto* b = std::get_if<bool*>(&o->field)) {
      // A switch takes a value only after "=": "-j false" turns it on and leaves "false" as the
      // first address, while "-j=false" turns it off.
      if (!arg.value) {
        **b = true;
      } else if (auto v = parseBool(*arg.value)) {
        **b = *v;
      } else {
        return failure(
            out, "invalid boolean value " + quote(*arg.value) + " for -" + name + ": parse error");
      }
    } else {
      std::string value;
      if (arg.value) {
        value = *arg.value;
      } else if (i < args.size()) {
        value = args[i++];  // taken whatever it looks like, "--" and "-h" included
      } else {
        return failure(out, "flag needs an argument: -" + name);
      }
      if (auto* s = std::get_if<std::string*>(&o->field)) {
        **s = std::move(value);
      } else {
        auto d = parseDuration(value);
        if (!d) {
          return failure(out,
                         "invalid value " + quote(value) + " for flag -" + name + ": parse error");
        }
        *std::get<duration*>(o->field) = *d;
      }
    }
    // Recorded only once the value was accepted. A repeated option overwrites the earlier value,
    // so "-u a --url b" leaves "b", with both "u" and "url" in the set.
    given.insert(name);
  }
  result.values.set = std::move(given);
  // `i` now stands at the first argument that was not consumed, past a "--" if there was one; at
  // the end of the arguments the list is empty.
  result.addresses.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string settingsUsage() {
  return "  -u, --url URL          API 基础地址（默认 " + std::string(defaultBaseURL) +
         "）\n"
         "  -k, --key KEY          API 密钥\n"
         "  -c, --config FILE      配置文件路径\n";
}

void printUsage(const writer& out) {
  const std::string text =
      "用法：\n"
      "  orvale [选项] <IP> [<IP> ...]\n"
      "\n"
      "选项：\n" +
      settingsUsage() + "  -t, --timeout DURATION 请求超时（默认 " + durationText(defaultTimeout) +
      "）\n"
      "  -j, --json             输出 API 原始 JSON\n"
      "      --version          显示版本\n"
      "  -h, --help             显示帮助\n"
      "\n"
      "配置优先级：命令行 > 环境变量 > 配置文件 > 默认值。\n"
      "\n"
      "环境变量：\n"
      "  ORVALE_URL\n"
      "  ORVALE_API_KEY\n"
      "  ORVALE_TIMEOUT\n"
      "  ORVALE_CONFIG\n"
      "\n"
      "配置文件示例：\n"
      "  {\n"
      "    \"url\": \"https://api.example.com\",\n"
      "    \"api_key\": \"sk-...\",\n"
      "    \"timeout\": \"10s\"\n"
      "  }\n"
      "\n"
      "默认配置路径：系统用户配置目录下的 orvale/config.json。\n";
  (void)out(text);
}

// An empty short name means the option has none, and then only the long one is looked up.
bool flagGiven(const flagValues& values, std::string_view longName, std::string_view shortName) {
  return values.set.contains(longName) || (!shortName.empty() && values.set.contains(shortName));
}

}  // namespace orvale::cli
