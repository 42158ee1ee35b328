#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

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
    const auto store = openQuotaStore(c.where, {}, noEnv, 1);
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
    const auto store = openQuotaStore(where, {}, noEnv, 1);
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

TEST(KeySources, FileSkipsBlanksAndCommentsAndListSplitsOnCommas) {
  const std::string path = ::testing::TempDir() + "orvale-keys-test.txt";
  {
    std::ofstream f(path, std::ios::binary);
    f << "# keys for the test\n\nfirst\r\n  second  \n   # indented comment\nthird";
  }
  auto keys = readKeysFile(path);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(*keys, (std::vector<std::string>{"first", "second", "third"}));
  std::remove(path.c_str());

  auto missing = readKeysFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));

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
  memoryStore l({.dailyLimit = 10, .rateLimit = 0});
  auto q = l.charge("a", 4, morning);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->DailyLimit, 10);
  EXPECT_EQ(q->Used, 4);
  EXPECT_EQ(q->Remaining, 6);
  EXPECT_EQ(q->ResetAt, "2025-01-02 00:00 +00:00");
  EXPECT_EQ(q->RateLimit, 0);

  // A batch that does not fit is refused whole and charges nothing.
  auto over = l.charge("a", 7, morning);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().why, refusal::kind::quotaExceeded);
  EXPECT_EQ(over.error().quota.Used, 4);
  EXPECT_EQ(over.error().retryAfterSeconds, 14 * 3600);
  ASSERT_TRUE(l.charge("a", 6, morning));
  EXPECT_FALSE(l.charge("a", 1, morning));

  // Other keys have their own allowance; the next day starts afresh.
  EXPECT_EQ(l.charge("b", 1, morning)->Used, 1);
  auto tomorrow = l.charge("a", 1, morning + 14h);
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
  memoryStore l({.dailyLimit = 0, .rateLimit = 0});
  ASSERT_TRUE(l.charge("a", 1000000, morning));
  auto q = l.charge("a", 5, morning);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->DailyLimit, 0);
  EXPECT_EQ(q->Used, 1000005);
  EXPECT_EQ(q->Remaining, 0);
}

TEST_F(MemoryStoreTest, RateLimitsRequestsPerMinute) {
  memoryStore l({.dailyLimit = 0, .rateLimit = 3});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.admit("a", morning + std::chrono::seconds(i)));
  auto refused = l.admit("a", morning + 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().why, refusal::kind::rateLimited);
  EXPECT_EQ(refused.error().retryAfterSeconds, 50);
  EXPECT_TRUE(l.admit("b", morning + 10s));  // another key is not affected
  EXPECT_TRUE(l.admit("a", morning + 60s));  // a new minute
}

TEST_F(MemoryStoreTest, ZeroRateMeansUnlimited) {
  memoryStore l({.dailyLimit = 0, .rateLimit = 0});
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(l.admit("a", morning));
}

}  // namespace
}  // namespace orvale::server
