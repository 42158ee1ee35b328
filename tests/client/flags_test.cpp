/*
 * Checks the command-line parser through printUsage, parseFlags and flagGiven. The calls that
 * print get a writer that collects the bytes in a string, so returned values and exact output can
 * both be compared. parseFlags has three outcomes: success writes nothing, help writes the usage
 * alone, and an error writes one message line followed by the usage. These tests share kUsage as
 * their reference, so a change to the help text must be made there too.
 */
#include "client/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvale::cli {
namespace {

// Compared byte for byte, so blanks and line ends count. The option lines are the 5th to the 11th,
// and PrintUsage relies on those positions when it checks the column alignment.
const std::string kUsage =
    "用法：\n"
    "  orvale [选项] <IP> [<IP> ...]\n"
    "\n"
    "选项：\n"
    "  -u, --url URL          API 基础地址（默认 http://127.0.0.1:8080）\n"
    "  -k, --key KEY          API 密钥\n"
    "  -c, --config FILE      配置文件路径\n"
    "  -t, --timeout DURATION 请求超时（默认 10s）\n"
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

struct captured {
  std::string text;
  // The lambda holds a pointer to this very object. A copy of the struct would carry a writer that
  // still appends to the text of the original, so create one per call and pass out from there.
  writer out = [this](std::string_view b) -> Status {
    text.append(b);
    return {};
  };
};

TEST(PrintUsage, WritesTheTwentyEightLinesByteForByte) {
  captured c;
  printUsage(c.out);
  EXPECT_EQ(c.text, kUsage);
  EXPECT_EQ(std::count(c.text.begin(), c.text.end(), '\n'), 28);
  // Full-width colons, brackets and ideographic full stops, not their ASCII look-alikes.
  EXPECT_NE(c.text.find("\xe7\x94\xa8\xe6\xb3\x95\xef\xbc\x9a\n"), std::string::npos);  // 用法：
  // Spelled as UTF-8 bytes so that this check stands apart from the kUsage literal: replacing a
  // full-width bracket in both the program and kUsage would pass the comparison above but fail
  // here.
  EXPECT_NE(c.text.find("\xef\xbc\x88\xe9\xbb\x98\xe8\xae\xa4 10s\xef\xbc\x89\n"),
            std::string::npos);                                            // （默认 10s）
  EXPECT_NE(c.text.find("config.json\xe3\x80\x82\n"), std::string::npos);  // 。
  // Descriptions of the option lines start in column 26.
  std::vector<std::string> lines;
  // Splits at each newline and leaves the newline out. Text after the last newline would be
  // dropped.
  for (std::size_t at = 0, nl; (nl = c.text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(c.text.substr(at, nl - at));
  }
  // n counts lines from 1, so line n is lines[n - 1]. The text before a description is ASCII,
  // which makes byte index and column agree: "  -u, --url URL" is 15 bytes, 10 blanks fill indexes
  // 15 to 24, and the description begins at index 25.
  for (int n = 5; n <= 11; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(lines[n - 1][24], ' ') << lines[n - 1];
    EXPECT_NE(lines[n - 1][25], ' ') << lines[n - 1];
  }
}

TEST(ParseFlags, FillsValuesSetAndAddresses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Fields a case leaves out are compared too, with their defaults. That is how a case shows
    // that an option it does not use stays untouched.
    flagValues want;
    std::vector<std::string> addresses;
  };
  // Names go into set as typed, without their dashes: -u and --url leave "u" and "url" although
  // both fill baseURL. Durations may combine units, so 1m30s is 90 * kSecond. An option that takes
  // a value consumes the next argument whatever it looks like, while a switch takes a value only
  // after an equals sign.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"addresses only", {"192.0.2.1", "::1"}, {}, {"192.0.2.1", "::1"}},
      {"one or two dashes, value as next argument or inline",
       {"-u", "a", "--key", "k1", "-config=c.json", "--t=1m30s", "x"},
       {.baseURL = "a",
        .apiKey = "k1",
        .configPath = "c.json",
        .timeout = 90 * kSecond,
        .set = {"u", "key", "config", "t"}},
       {"x"}},
      {"inline value keeps further equals signs",
       {"--url=http://h/?a=b"},
       {.baseURL = "http://h/?a=b", .set = {"url"}},
       {}},
      {"empty inline value counts as given", {"-u="}, {.baseURL = "", .set = {"u"}}, {}},
      {"text value may begin with a dash or be --",
       {"-k", "-h", "-c", "--", "ip"},
       {.apiKey = "-h", .configPath = "--", .set = {"k", "c"}},
       {"ip"}},
      {"negative duration is taken from the next argument",
       {"-t", "-5s"},
       {.timeout = -5 * kSecond, .set = {"t"}},
       {}},
      {"value equal to the default still counts", {"-t", "10s"}, {.set = {"t"}}, {}},
      {"last repeat wins and both names are recorded",
       {"-u", "a", "--url", "b"},
       {.baseURL = "b", .set = {"u", "url"}},
       {}},
      {"switches",
       {"-j", "--version"},
       {.asJSON = true, .version = true, .set = {"j", "version"}},
       {}},
      {"switch never takes the next argument",
       {"-j", "false", "1.1.1.1"},
       {.asJSON = true, .set = {"j"}},
       {"false", "1.1.1.1"}},
      {"switch with inline false",
       {"--json=false", "-version=T"},
       {.asJSON = false, .version = true, .set = {"json", "version"}},
       {}},
      {"parsing stops at the first address", {"1.1.1.1", "-j", "-h"}, {}, {"1.1.1.1", "-j", "-h"}},
      {"-- ends the options and is removed", {"--", "-h"}, {}, {"-h"}},
      {"lone dash is an address", {"-", "-j"}, {}, {"-", "-j"}},
      {"empty argument is an address", {"", "-j"}, {}, {"", "-j"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captured out;
    const parsedFlags got = parseFlags(c.args, out.out);
    // Printing the captured text shows the parser's own message when a case unexpectedly fails.
    // ASSERT leaves the whole test, so later cases do not run.
    ASSERT_EQ(got.outcome, parseOutcome::success) << out.text;
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(got.values.baseURL, c.want.baseURL);
    EXPECT_EQ(got.values.apiKey, c.want.apiKey);
    EXPECT_EQ(got.values.configPath, c.want.configPath);
    EXPECT_EQ(got.values.timeout, c.want.timeout);
    EXPECT_EQ(got.values.asJSON, c.want.asJSON);
    EXPECT_EQ(got.values.version, c.want.version);
    // Without set, "-t 10s" could not be told from no option at all, since both leave the timeout
    // at its default.
    EXPECT_EQ(got.values.set, c.want.set);
    EXPECT_EQ(got.addresses, c.addresses);
  }
}

TEST(ParseFlags, HelpRequestWritesOnlyTheUsage) {
  // Help wins as soon as it is reached: -nosuch after -h is not reported, and the 0 in -help=0
  // does not turn the request off.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--h"},
      {"-help"},
      {"--help"},
      {"-help=0"},
      {"-j", "-h", "-nosuch"},
      {"-h", "--version"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " ...");
    captured out;
    const parsedFlags got = parseFlags(args, out.out);
    EXPECT_EQ(got.outcome, parseOutcome::help);
    EXPECT_FALSE(got.error.has_value());
    EXPECT_EQ(out.text, kUsage);
    EXPECT_TRUE(got.addresses.empty());
    // Options read before the help request are discarded: "-j -h -nosuch" must not leave "j" in
    // set.
    EXPECT_TRUE(got.values.set.empty());
  }
}

TEST(ParseFlags, ErrorsWriteTheMessageThenTheUsage) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  // Messages show the name after a single dash however many were typed. The whole name is looked
  // up at once, so -jk is an unknown option and not -j with -k.
  const Case cases[] = {
      {"three dashes", {"---url", "x"}, "bad flag syntax: ---url"},
      {"option text starting with =", {"-=x"}, "bad flag syntax: -=x"},
      {"undefined name shows one dash", {"--nosuch"}, "flag provided but not defined: -nosuch"},
      {"letter case matters", {"-H"}, "flag provided but not defined: -H"},
      {"HELP is not help", {"--HELP"}, "flag provided but not defined: -HELP"},
      {"short names do not combine", {"-jk"}, "flag provided but not defined: -jk"},
      {"no short name for version", {"-v"}, "flag provided but not defined: -v"},
      {"bad boolean word", {"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {"empty boolean word", {"-j="}, "invalid boolean value \"\" for -j: parse error"},
      {"boolean word is quoted with escapes",
       {"-j=a\"\n"},
       "invalid boolean value \"a\\\"\\n\" for -j: parse error"},
      {"text option last", {"-u"}, "flag needs an argument: -u"},
      {"duration option last", {"-k", "x", "--timeout"}, "flag needs an argument: -timeout"},
      {"duration needs a unit", {"-t", "5"}, "invalid value \"5\" for flag -t: parse error"},
      {"-h as a duration value is no help request",
       {"-t", "-h"},
       "invalid value \"-h\" for flag -t: parse error"},
      {"duration is not trimmed",
       {"--timeout= 5s"},
       "invalid value \" 5s\" for flag -timeout: parse error"},
      {"parsing stops at the first failure",
       {"--nosuch", "-h"},
       "flag provided but not defined: -nosuch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captured out;
    const parsedFlags got = parseFlags(c.args, out.out);
    ASSERT_EQ(got.outcome, parseOutcome::error);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->text(), c.message);
    // The same message is returned in error and written out, there with a newline and the usage
    // behind it.
    EXPECT_EQ(out.text, c.message + "\n" + kUsage);
    EXPECT_TRUE(got.addresses.empty());
    // A failure discards what was parsed before it: in "-k x --timeout" the key was valid, yet set
    // must be empty.
    EXPECT_TRUE(got.values.set.empty());
  }
}

TEST(FlagGiven, EitherNameCounts) {
  flagValues v;
  // One long and one short name, so that each argument of flagGiven is shown to match by itself.
  v.set = {"url", "t"};
  EXPECT_TRUE(flagGiven(v, "url", "u"));
  EXPECT_TRUE(flagGiven(v, "timeout", "t"));
  EXPECT_FALSE(flagGiven(v, "key", "k"));
  EXPECT_FALSE(flagGiven(v, "version", ""));
}

}  // namespace
}  // namespace orvale::cli
