// Choosing and reading the configuration file, and resolving the settings of a run.
#include "client/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "client/config.h"
#include "client/flags.h"
#include "support/inprocess.h"

namespace orvale::cli {
namespace {

using testsupport::fakeProcess;
using testsupport::tempDir;

flagValues flagsOf(const std::vector<std::string>& args) {
  auto parsed = parseFlags(args, [](std::string_view) -> Status { return {}; });
  EXPECT_EQ(parsed.outcome, parseOutcome::success);
  return parsed.values;
}

std::expected<fileConfig, Error> readChosen(const fakeProcess& p,
                                            const std::vector<std::string>& args) {
  return readConfig(configFilePath(p.getenv(), p.userConfigDir(), flagsOf(args)));
}

TEST(ConfigFile, ChoosesTheFileByRank) {
  tempDir dir;
  const std::string named = dir.write("named.json", R"({"url":"named"})");
  const std::string fromEnv = dir.write("env.json", R"({"url":"env"})");
  dir.write("home/orvale/config.json", R"({"url":"default"})");
  const std::string home = (dir.path() / "home").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> configDir;
    std::string wantURL;
  };
  const Case cases[] = {
      {"option wins", {"-c", named}, {{"ORVALE_CONFIG", fromEnv}}, home, "named"},
      {"long option", {"--config=" + named}, {}, home, "named"},
      {"variable, trimmed", {}, {{"ORVALE_CONFIG", "  " + fromEnv + "\u3000"}}, home, "env"},
      {"blank variable falls through", {}, {{"ORVALE_CONFIG", "  "}}, home, "default"},
      {"default file", {}, {}, home, "default"},
      {"empty option names no file", {"-c", ""}, {{"ORVALE_CONFIG", "/nonexistent"}}, home, ""},
      {"failed folder lookup", {}, {}, std::nullopt, ""},
      {"empty folder", {}, {}, "", ""},
      {"no default file", {}, {}, (dir.path() / "nowhere").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fakeProcess p{c.env, c.configDir};
    auto config = readChosen(p, c.args);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->URL, c.wantURL);
  }
}

TEST(ConfigFile, DecodesByTheJsonRules) {
  struct Case {
    const char* name;
    std::string content;
    fileConfig want;
  };
  const Case cases[] = {
      {"all three", R"({"url":"u","api_key":" k ","timeout":"5s"})", {"u", " k ", "5s"}},
      {"keys in any case", R"({"URL":"u","Api_Key":"k","Timeout":"5s"})", {"u", "k", "5s"}},
      {"unknown keys", R"({"apikey":"x","other":[1,{"a":null}]})", {}},
      {"later string wins, later null keeps", R"({"url":"a","URL":"b","url":null})", {"b", "", ""}},
      {"top-level null", "null", {}},
      {"escapes decoded", R"({"api_key":"\u5bc6\n"})", {"", "密\n", ""}},
  };
  tempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("c.json", c.content);
    auto config = readConfig({path, true});
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->URL, c.want.URL);
    EXPECT_EQ(config->APIKey, c.want.APIKey);
    EXPECT_EQ(config->Timeout, c.want.Timeout);
  }
}

TEST(ConfigFile, ReportsEachFailureWithItsPath) {
  tempDir dir;
  const std::string missing = (dir.path() / "missing.json").string();
  const std::string folder = dir.path().string() + "/folder/orvale/config.json";
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    std::string content;  // written to bad.json unless empty
    configChoice choice;
    std::string wantPrefix;
  };
  const std::string bad = (dir.path() / "bad.json").string();
  const Case cases[] = {
      {"named file missing", "", {missing, true}, "配置文件不存在: " + missing},
      {"folder at the path", "", {folder, false}, "读取配置文件失败: read " + folder + ": "},
      {"empty file", " ", {bad, false}, "解析配置文件 " + bad + " 失败: unexpected end"},
      {"byte order mark", "\xEF\xBB\xBF{}", {bad, true}, "解析配置文件 " + bad + " 失败: "},
      {"number for timeout", R"({"timeout":10})", {bad, true}, "解析配置文件 " + bad + " 失败: "},
      {"top-level array", "[]", {bad, true}, "解析配置文件 " + bad + " 失败: "},
      {"text after the object", "{} x", {bad, true}, "解析配置文件 " + bad + " 失败: "},
      {"endless file", "", {"/dev/zero", true}, "读取配置文件失败: read /dev/zero: File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) dir.write("bad.json", c.content);
    auto config = readConfig(c.choice);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().text().starts_with(c.wantPrefix)) << config.error().text();
  }
  // A missing default file is no error at all.
  EXPECT_TRUE(readConfig({missing, false}));
  // The OS condition survives the wrapping.
  auto unreadable = readConfig({folder, false});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is(std::errc::is_a_directory));
}

TEST(ConfigFile, ReadsPipesAndFilesUpToSixteenMiB) {
  tempDir dir;
  // Exactly at the limit still decodes: blanks around the object are allowed.
  std::string padded = "{\"api_key\":\"k\"}";
  padded.resize(kMaxConfigBytes, ' ');
  const std::string full = dir.write("full.json", padded);
  auto atLimit = readConfig({full, true});
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_EQ(atLimit->APIKey, "k");

  const std::string over = dir.write("over.json", padded + " ");
  auto tooLarge = readConfig({over, true});
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().text(), "读取配置文件失败: read " + over + ": File too large");

  // As with -c <(...): the file is a pipe, with no size known up front.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string doc = "{\"timeout\":\"5s\"}";
  ASSERT_EQ(::write(fds[1], doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  ::close(fds[1]);
  auto piped = readConfig({"/dev/fd/" + std::to_string(fds[0]), true});
  ::close(fds[0]);
  ASSERT_TRUE(piped) << piped.error().text();
  EXPECT_EQ(piped->Timeout, "5s");
}

TEST(ResolveOptions, TakesEachSettingFromTheFirstPresentSource) {
  tempDir dir;
  const std::string file =
      dir.write("c.json", R"({"url":" http://file:1/ ","api_key":" filekey ","timeout":" 1m "})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    bool withFile;
    options want;
  };
  const Case cases[] = {
      {"defaults with a key",
       {},
       {{"ORVALE_API_KEY", " envkey "}},
       false,
       {"http://127.0.0.1:8080", "envkey", 10 * kSecond, false}},
      {"file only", {}, {}, true, {"http://file:1", "filekey", 60 * kSecond, false}},
      {"environment over file",
       {},
       {{"ORVALE_URL", "http://env:2"}, {"ORVALE_API_KEY", "ek"}, {"ORVALE_TIMEOUT", " 45s "}},
       true,
       {"http://env:2", "ek", 45 * kSecond, false}},
      {"command line over all",
       {"-u", "https://cli:3/x/", "--key", " ck ", "-t", "5s", "-j"},
       {{"ORVALE_URL", "http://env:2"}, {"ORVALE_API_KEY", "ek"}, {"ORVALE_TIMEOUT", "abc"}},
       true,
       {"https://cli:3/x", "ck", 5 * kSecond, true}},
      {"given option equal to the default still wins",
       {"-t", "10s"},
       {{"ORVALE_TIMEOUT", "1s"}},
       true,
       {"http://file:1", "filekey", 10 * kSecond, false}},
      {"blank variables count as absent",
       {},
       {{"ORVALE_URL", " "}, {"ORVALE_API_KEY", "\t"}, {"ORVALE_TIMEOUT", "\u3000"}},
       true,
       {"http://file:1", "filekey", 60 * kSecond, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env["ORVALE_CONFIG"] = c.withFile ? file : "";
    const fakeProcess p{env, std::nullopt};
    auto got = resolveOptions(p.getenv(), p.userConfigDir(), flagsOf(c.args));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->baseURL, c.want.baseURL);
    EXPECT_EQ(got->apiKey, c.want.apiKey);
    EXPECT_EQ(got->timeout, c.want.timeout);
    EXPECT_EQ(got->asJSON, c.want.asJSON);
  }
}

// Errors are checked through whole runs: status 2, one line on standard error, nothing sent.
TEST(ResolveOptions, ReportsTheFirstBadSettingThroughTheRun) {
  tempDir dir;
  const std::string broken = dir.write("broken.json", "{");
  const std::string badTimeout = dir.write("t.json", R"({"timeout":"abc"})");
  const std::string keyless =
      "未配置 API 密钥。设置 ORVALE_API_KEY，或在配置文件里写 api_key，或使用 --key";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::string wantErr;
  };
  const Case cases[] = {
      {"no key anywhere", {"192.0.2.1"}, {}, keyless},
      {"blank key option beats the variable", {"-k", " ", "x"}, {{"ORVALE_API_KEY", "k"}}, keyless},
      {"broken file beats a complete command line",
       {"-u", "http://h", "-k", "k", "-t", "1s", "-c", broken, "x"},
       {},
       "解析配置文件 " + broken + " 失败: unexpected end of JSON input"},
      {"empty url option beats the variable",
       {"--url=", "x"},
       {{"ORVALE_URL", "http://h"}, {"ORVALE_API_KEY", "k"}},
       "API 地址不能为空"},
      {"bad address before missing key",
       {"x"},
       {{"ORVALE_URL", "ftp://h"}},
       "API 地址必须以 http:// 或 https:// 开头"},
      {"missing key before bad time limit", {"x"}, {{"ORVALE_TIMEOUT", "30sec"}}, keyless},
      {"bad variable time limit",
       {"x"},
       {{"ORVALE_API_KEY", "k"}, {"ORVALE_TIMEOUT", "30sec"}},
       "环境变量 ORVALE_TIMEOUT 不是有效的时长: time: unknown unit \"sec\" in duration \"30sec\""},
      {"bad file time limit",
       {"-c", badTimeout, "x"},
       {{"ORVALE_API_KEY", "k"}},
       "配置文件里的 timeout 不是有效的时长: time: invalid duration \"abc\""},
      {"zero time limit", {"-t", "0s", "x"}, {{"ORVALE_API_KEY", "k"}}, "请求超时时间必须大于 0"},
      {"negative variable",
       {"x"},
       {{"ORVALE_API_KEY", "k"}, {"ORVALE_TIMEOUT", "-5s"}},
       "请求超时时间必须大于 0"},
      {"unparseable address",
       {"-u", "127.0.0.1:8080", "-k", "k", "x"},
       {},
       "API 地址无效: parse \"127.0.0.1:8080\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fakeProcess p{c.env, std::nullopt};
    const auto o = p.run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "orvale: " + c.wantErr + "\n");
  }
}

}  // namespace
}  // namespace orvale::cli
