#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "server/key_commands.h"
#include "server/keys.h"
#include "server/limits.h"

namespace orvale::server {
namespace {

using namespace std::chrono_literals;

TEST(Keyring, FindsOnlyExactKeys) {
  keyring k;
  k.add("  alpha ");
  k.add("");
  k.add("beta");
  k.add("alpha");  // given twice, kept once
  EXPECT_EQ(k.size(), 2u);
  EXPECT_EQ(k.find("alpha"), 0u);
  EXPECT_EQ(k.find("beta"), 1u);
  for (const char* wrong : {"", "alph", "alphaa", "ALPHA", " alpha"}) {
    SCOPED_TRACE(wrong);
    EXPECT_FALSE(k.find(wrong));
  }
}

// Many keys: each is found at its own index through the table, and none of the wrong ones is.
TEST(Keyring, FindsEachOfManyKeys) {
  keyring k;
  constexpr int n = 20000;
  for (int i = 0; i < n; ++i) k.add("key-" + std::to_string(i));
  ASSERT_EQ(k.size(), std::size_t{n});
  for (int i = 0; i < n; ++i) ASSERT_EQ(k.find("key-" + std::to_string(i)), std::size_t(i)) << i;
  for (int i = n; i < n + 1000; ++i) ASSERT_FALSE(k.find("key-" + std::to_string(i))) << i;
}

TEST(QuotaStore, UnknownPlacesAreNamedUnlessTheyMayHoldAPassword) {
  const auto noEnv = [](std::string_view) { return std::string(); };
  struct Case {
    std::string where;
    std::string shown;  // in the error, or "" when the value must not appear at all
  };
  const Case cases[] = {
      {"mongo://db", "\"mongo://db\""},
      {"rediss://:hunter2pw@127.0.0.1:6379", ""},
      {"Redis://user:hunter2pw@127.0.0.1:6379", ""},
      {"redis://user:hunter2pw@127.0.0.1:6379", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const auto store = openQuotaStore(c.where, noEnv, 1);
    ASSERT_FALSE(store);
    const std::string text = store.error().text();
    if (!c.shown.empty()) {
      EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("hunter2pw"), std::string::npos) << text;
  }
}

// The redis:// reader's refusals, each before any connection is tried.
TEST(QuotaStore, RedisAddressesThatDoNotReadAreRefusedWithTheReason) {
  const auto noEnv = [](std::string_view) { return std::string(); };
  const std::pair<std::string, std::string> cases[] = {
      {"redis://", "缺少主机"},
      {"redis://:6379", "缺少主机"},
      {"redis://[::1", "IPv6 地址缺少 ]"},
      {"redis://[::1]6379", "应为 redis://主机:端口[/库]"},
      {"redis://[::1]]:6379", "应为 redis://主机:端口[/库]"},
      {"redis://127.0.0.1:0", "端口无效"},
      {"redis://127.0.0.1:65536", "端口无效"},
      {"redis://127.0.0.1:1/x", "库号应为非负整数"},
      {"redis://127.0.0.1:1/", "库号应为非负整数"},
      {"redis://127.0.0.1:1/-0", "库号应为非负整数"},  // once read as database 0
  };
  for (const auto& [where, reason] : cases) {
    SCOPED_TRACE(where);
    const auto store = openQuotaStore(where, noEnv, 1);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().text(), "--state \"" + where + "\" 无效: " + reason);
  }
}

TEST(BearerToken, TakesTheKeyOfTheBearerScheme) {
  struct Case {
    const char* header;
    const char* want;  // nullptr: no key
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},  {"bearer abc", "abc"}, {"BEARER  abc ", "abc"},
      {"Basic abc", nullptr}, {"Bearer", nullptr},   {"Bearer   ", nullptr},
      {"Bearerabc", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = bearerToken(c.header);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// What a key of the file has: its plan's name and limits, and what the log calls it.
struct keySeen {
  std::string plan;
  std::int64_t daily = 0, rate = 0;
  std::string name;
  bool operator==(const keySeen&) const = default;
};

std::optional<keySeen> seen(const keyring& keys, std::string_view key) {
  const auto i = keys.find(key);
  if (!i) return std::nullopt;
  const keyPlan& p = keys.plan(keys.entry(*i).plan);
  return keySeen{p.name, p.limits.dailyLimit, p.limits.rateLimit, keys.entry(*i).name};
}

TEST(KeysFile, ReadsPlansKeysDigestsAndLabels) {
  const std::string text =
      "# plans\n"
      "plan free daily=1000 rate=60\n"
      "\n"
      // sha256 of "foo"
      "sha256:2C26B46B68FFC68FF99B453C1D30413413422D706483BFA0F98A5E886266E7AE plan=pro "
      "label=acme\r\n"
      "  an-indented-plain-key plan=free label=test added=2027-01-04 # a comment\n"
      "key#with-a-hash-inside\n"
      "  # an indented comment\n"
      "plan pro daily=1000000 rate=6000  # a plan may come after its keys\n"
      "last-key-without-newline";
  auto file = parseKeysFile(text, "k", {.dailyLimit = 5, .rateLimit = 7});
  ASSERT_TRUE(file) << file.error().text();
  const keyring& k = file->keys;
  EXPECT_EQ(k.size(), 4u);
  EXPECT_EQ(seen(k, "foo"), (keySeen{"pro", 1000000, 6000, "acme"}));
  EXPECT_EQ(seen(k, "an-indented-plain-key"), (keySeen{"free", 1000, 60, "test"}));
  EXPECT_EQ(seen(k, "key#with-a-hash-inside"), (keySeen{"default", 5, 7, "keys:6"}));
  EXPECT_EQ(seen(k, "last-key-without-newline"), (keySeen{"default", 5, 7, "keys:9"}));
  EXPECT_EQ(k.entry(*k.find("an-indented-plain-key")).added, "2027-01-04");
  for (const char* wrong : {"an-indented-plain-key plan=free", "key", "sha256:2c26", "plan"}) {
    EXPECT_FALSE(k.find(wrong)) << wrong;
  }
  EXPECT_EQ(k.id(*k.find("foo")),
            "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
}

TEST(KeysFile, RefusesEachMalformedLineWithItsNumber) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t line;
    const char* why;
  };
  const std::string key = "a-long-enough-key-0123";
  const Case cases[] = {
      {"unknown plan", "plan free daily=1 rate=1\n" + key + " plan=gold", 2,
       "未定义的计划 \"gold\""},
      {"bad digest", "sha256:abc", 1, "64 位十六进制"},
      {"digest not hex", "sha256:" + std::string(63, 'a') + "g", 1, "64 位十六进制"},
      // Not a plain key "SHA256:…", which would let whoever reads the file use the digest.
      {"bad digest, prefix in capitals", "SHA256:abc", 1, "64 位十六进制"},
      // A line whose key went missing (an empty variable in a script) is no key "plan=pro".
      {"fields without a key", "plan free daily=1 rate=1\nplan=free label=acme", 2, "行首缺少密钥"},
      {"a label alone", "label=acme", 1, "行首缺少密钥"},
      {"key with blanks", "labelkey alice", 1, "密钥中不能有空白"},
      {"label twice on a line", key + " label=a label=b", 1, "label= 出现了两次"},
      {"label on two keys", key + " label=a\nother-" + key + " label=a", 2, "已用于第 1 行"},
      {"key twice", key + "\n\n" + key, 3, "与第 1 行的密钥相同"},
      {"key and its digest",
       "foo-but-longer-key\nsha256:" + digestText(digestOf("foo-but-longer-key")).substr(7), 2,
       "与第 1 行的密钥相同"},
      {"unknown field", key + " owner=x", 1, "未知字段 \"owner\""},
      {"bad label", key + " label=a/b", 1, "标签 \"a/b\" 无效"},
      {"plan without limits", "plan free daily=10", 1, "缺少 rate="},
      {"plan with a bad count", "plan free daily=-1 rate=1", 1, "daily= 应为非负整数"},
      {"plan twice", "plan a daily=1 rate=1\nplan a daily=2 rate=2", 2, "定义了两次"},
      {"default plan", "plan default daily=1 rate=1", 1, "--daily-limit"},
      {"plan without a name", "plan", 1, "缺少计划名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = parseKeysFile(c.text, "/etc/k", {});
    ASSERT_FALSE(file);
    const std::string text = file.error().text();
    EXPECT_TRUE(text.starts_with("密钥文件 /etc/k 第 " + std::to_string(c.line) + " 行: ")) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
}

// A byte-order mark is skipped, never taken into the first key; short keys and a file others
// may write or read are warned about.
TEST(KeysFile, WarnsAboutAByteOrderMarkShortKeysAndLooseModes) {
  const std::string path = ::testing::TempDir() + "orvale-keys-test.txt";
  {
    std::ofstream f(path, std::ios::binary);
    f << "\xEF\xBB\xBF"
      << "first-key-after-bom\nshort\nsha256:" << std::string(64, 'a') << "\n";
  }
  const auto warned = [](const keysFile& f, std::string_view what) {
    return std::any_of(f.warnings.begin(), f.warnings.end(),
                       [&](const std::string& w) { return w.find(what) != std::string::npos; });
  };
  struct Case {
    mode_t mode;
    const char* modeWarning;  // nullptr: none
  };
  const Case cases[] = {{0600, nullptr},
                        {0640, nullptr},
                        {0620, "chmod go-w"},
                        {0602, "chmod go-w"},
                        {0644, "chmod o-r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    auto file = readKeysFile(path, {});
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_TRUE(file->keys.find("first-key-after-bom"));
    EXPECT_TRUE(warned(*file, "字节顺序标记"));
    EXPECT_TRUE(warned(*file, "第 2 行的密钥只有 5 个字符"));
    EXPECT_FALSE(warned(*file, "第 3 行"));  // a digest is not a short key
    EXPECT_EQ(warned(*file, "chmod"), c.modeWarning != nullptr);
    if (c.modeWarning) {
      EXPECT_TRUE(warned(*file, c.modeWarning));
    }
  }
  std::remove(path.c_str());
  auto missing = readKeysFile(path, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

// A new key is shown once; when standard output takes nothing (a full disk, a closed pipe) it
// was shown to nobody, and the file is left as it was, or not made, with exit status 1.
TEST(KeyCommands, AKeyThatCannotBeShownIsNotAdded) {
  const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-unshown-keys";
  const auto text = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const cli::writer full = [](std::string_view) -> cli::Status {
    return std::unexpected(Error("No space left on device"));
  };
  std::string said;
  const cli::writer err = [&](std::string_view s) -> cli::Status {
    said += s;
    return {};
  };
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "a file with keys" : "no file yet");
    std::remove(path.c_str());
    if (existed) std::ofstream(path, std::ios::binary) << "a-long-enough-key-0123 label=old\n";
    const std::string before = text();
    said.clear();
    EXPECT_EQ(runKeysCommand({"new", "--keys", path, "--label", "fresh"}, full, err), 1);
    EXPECT_NE(said.find("无法输出新密钥"), std::string::npos) << said;
    EXPECT_NE(said.find("未添加"), std::string::npos) << said;
    EXPECT_EQ(std::filesystem::exists(path), existed);
    EXPECT_EQ(text(), before);
  }
  std::remove(path.c_str());
}

// usage only reads: a state file that is not there is reported, not made anew and shown empty.
TEST(KeyCommands, UsageOfAStateFileThatIsNotThereIsRefused) {
  const std::string base = ::testing::TempDir() + std::to_string(getpid()) + "-usage";
  const std::string keys = base + "-keys", state = base + "-missing.db";
  std::ofstream(keys, std::ios::binary) << "a-long-enough-key-0123 label=a\n";
  std::string said, shown;
  const cli::writer out = [&](std::string_view s) -> cli::Status {
    shown += s;
    return {};
  };
  const cli::writer err = [&](std::string_view s) -> cli::Status {
    said += s;
    return {};
  };
  const cli::getenvFunc noEnv = [](std::string_view) { return std::string(); };
  EXPECT_EQ(runUsageCommand({"--keys", keys, "--state", "sqlite:" + state}, out, err, noEnv), 1);
  EXPECT_NE(said.find("状态库 " + state + " 不存在"), std::string::npos) << said;
  EXPECT_EQ(shown, "");
  EXPECT_FALSE(std::filesystem::exists(state));
  std::remove(keys.c_str());
}

TEST(KeySources, ListSplitsOnCommas) {
  EXPECT_EQ(splitKeyList(" a, b ,,c,"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(splitKeyList("").empty());
}

// Limits are judged in local time; pin the zone so the day boundary is known.
class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2025-01-01 10:00:00 UTC
  const memoryStore::clock::time_point morning = memoryStore::clock::from_time_t(1735725600);
};

TEST_F(MemoryStoreTest, ChargesAddressesUntilTheDayIsUsedUp) {
  const limitSettings lim{.dailyLimit = 10, .rateLimit = 0};
  memoryStore l;
  auto q = l.charge("a", 4, lim, morning);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->DailyLimit, 10);
  EXPECT_EQ(q->Used, 4);
  EXPECT_EQ(q->Remaining, 6);
  EXPECT_EQ(q->ResetAt, "2025-01-02 00:00 +00:00");
  EXPECT_EQ(q->RateLimit, 0);

  // A batch that does not fit is refused whole and charges nothing.
  auto over = l.charge("a", 7, lim, morning);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().why, refusal::kind::quotaExceeded);
  EXPECT_EQ(over.error().quota.Used, 4);
  EXPECT_EQ(over.error().retryAfterSeconds, 14 * 3600);
  ASSERT_TRUE(l.charge("a", 6, lim, morning));
  EXPECT_FALSE(l.charge("a", 1, lim, morning));

  // Other keys have their own allowance; the next day starts afresh.
  EXPECT_EQ(l.charge("b", 1, lim, morning)->Used, 1);
  auto tomorrow = l.charge("a", 1, lim, morning + 14h);
  ASSERT_TRUE(tomorrow);
  EXPECT_EQ(tomorrow->Used, 1);
  EXPECT_EQ(tomorrow->ResetAt, "2025-01-03 00:00 +00:00");
}

// The calendar keeps one day at a time: a 23-hour day, a clock set back and the next day must
// each be worked out afresh.
TEST_F(MemoryStoreTest, CalendarFollowsLocalDaysAcrossDaylightSaving) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const auto utc = [](std::time_t t) { return memoryStore::clock::from_time_t(t); };
  struct step {
    memoryStore::clock::time_point now;
    const char* resetAt;
    std::int64_t secondsLeft;
  };
  const step steps[] = {
      {utc(1743287400), "2025-03-30 00:00 +01:00", 1800},   // 2025-03-29 23:30 CET
      {utc(1743328800), "2025-03-31 00:00 +02:00", 43200},  // 2025-03-30 12:00 CEST, 23 hours
      {utc(1743287400), "2025-03-30 00:00 +01:00", 1800},   // the clock set back a day
      {utc(1743371940), "2025-03-31 00:00 +02:00", 60},     // 2025-03-30 23:59 CEST
      {utc(1743372000), "2025-04-01 00:00 +02:00", 86400},  // midnight starts the next day
  };
  localCalendar calendar;
  for (const auto& s : steps) {
    const calendarDay day = calendar.at(s.now);
    EXPECT_EQ(day.resetAt, s.resetAt);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(day.end - s.now).count(),
              s.secondsLeft)
        << s.resetAt;
    EXPECT_LE(day.start, s.now);
  }
  EXPECT_EQ(calendar.at(steps[1].now).number, calendar.at(steps[0].now).number + 1);
}

TEST_F(MemoryStoreTest, UnlimitedDayStillCounts) {
  const limitSettings lim{.dailyLimit = 0, .rateLimit = 0};
  memoryStore l;
  ASSERT_TRUE(l.charge("a", 1000000, lim, morning));
  auto q = l.charge("a", 5, lim, morning);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->DailyLimit, 0);
  EXPECT_EQ(q->Used, 1000005);
  EXPECT_EQ(q->Remaining, 0);
}

TEST_F(MemoryStoreTest, RateLimitsRequestsPerMinute) {
  const limitSettings lim{.dailyLimit = 0, .rateLimit = 3};
  memoryStore l;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.admit("a", lim, morning + std::chrono::seconds(i)));
  auto refused = l.admit("a", lim, morning + 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().why, refusal::kind::rateLimited);
  EXPECT_EQ(refused.error().retryAfterSeconds, 50);
  EXPECT_TRUE(l.admit("b", lim, morning + 10s));  // another key is not affected
  EXPECT_TRUE(l.admit("a", lim, morning + 60s));  // a new minute
}

TEST_F(MemoryStoreTest, ZeroRateMeansUnlimited) {
  const limitSettings lim{.dailyLimit = 0, .rateLimit = 0};
  memoryStore l;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(l.admit("a", lim, morning));
}

}  // namespace
}  // namespace orvale::server
