// The zone whose midnight ends the day: zone names, the day in a named zone, and replicas on
// machines set to different zones sharing one store (real processes on Redis and on one SQLite
// file).
#include <gtest/gtest.h>
#include <unistd.h>

#include "server/calendar.h"
#include "state_support.h"

namespace orvale::server::testsupport {
namespace {

TEST(DayZone, NamesAreCheckedAndCanonical) {
  struct Case {
    const char* name;
    const char* canonical;  // null: refused
  };
  const Case cases[] = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {"Asia/Chongqing", "Asia/Shanghai"},
      {"Europe/Berlin", "Europe/Berlin"},
      {"UTC", "Etc/UTC"},
      {"Etc/UTC", "Etc/UTC"},
      {"CST-8", nullptr},
      {"Nowhere/Land", nullptr},
      {"", nullptr},
      {"Asia/Shanghai\n", nullptr},
      {"Asia/\xe4\xb8\x8a\xe6\xb5\xb7", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = canonicalZone(c.name);
    if (c.canonical == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find("未知的时区"), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.canonical);
    }
  }
}

// The machine's zone from TZ in each of its spellings, and from /etc/localtime without it.
TEST(DayZone, TheMachinesZoneFromTZOrTheLocaltimeLink) {
  const auto withTZ = [](std::string tz) {
    return machineZone([tz](std::string_view name) { return name == "TZ" ? tz : ""; });
  };
  const std::string local = withTZ("");
  EXPECT_TRUE(canonicalZone(local)) << local;
  struct Case {
    std::string tz, zone;
  };
  const Case cases[] = {
      {"Asia/Shanghai", "Asia/Shanghai"},
      {":Asia/Shanghai", "Asia/Shanghai"},
      {"/usr/share/zoneinfo/Asia/Shanghai", "Asia/Shanghai"},
      {":/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
      {":/etc/localtime", local},
      {"CST-8", "CST-8"},  // refused later, by canonicalZone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(withTZ(c.tz), c.zone);
  }
}

// The day is the zone's, whatever the process's TZ says.
TEST(DayZone, TheDayEndsAtTheZonesMidnightWithItsOffset) {
  setenv("TZ", "UTC", 1);
  const auto at = [](std::time_t t) { return wallClock::from_time_t(t); };
  struct Case {
    const char* zone;
    std::time_t now;
    const char* resetAt;
    std::int64_t secondsLeft;
  };
  const Case cases[] = {
      // 2027-01-04 17:00 UTC is 2027-01-05 01:00 in Shanghai.
      {"Asia/Shanghai", 1799082000, "2027-01-06 00:00 +08:00", 82800},
      {"Etc/UTC", 1799082000, "2027-01-05 00:00 +00:00", 25200},
      {"America/New_York", 1799082000, "2027-01-05 00:00 -05:00", 43200},
      {"Asia/Kolkata", 1799082000, "2027-01-05 00:00 +05:30", 5400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const localCalendar calendar(c.zone);
    const calendarDay day = calendar.at(at(c.now));
    EXPECT_EQ(day.resetAt, c.resetAt);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(day.end - at(c.now)).count(),
              c.secondsLeft);
  }
  EXPECT_EQ(localCalendar("Asia/Shanghai").at(at(1799082000)).number,
            localCalendar("Etc/UTC").at(at(1799082000)).number + 1);
}

// Replicas whose machines are set to different zones count one day, the first one's; one told to
// count another zone refuses to start and names both.
TEST(DayZone, ReplicasSharingAStoreCountOneDay) {
  const tempFolder dir;
  std::unique_ptr<redis> r;
  if (access(kRedis, X_OK) == 0) r = std::make_unique<redis>();
  struct Case {
    const char* name;
    std::string state;
  };
  std::vector<Case> cases = {{"sqlite", "sqlite:" + dir.path + "/quota.db"}};
  if (r) cases.push_back({"redis", r->url()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> args = {"--state", c.state,        "--daily-limit",
                                           "3",       "--rate-limit", "0"};
    server first(args, {"ORVALE_SERVER_KEYS=k", "TZ=Asia/Shanghai"});
    ASSERT_GT(first.port, 0) << first.c.errText;
    server second(args, {"ORVALE_SERVER_KEYS=k", "TZ=UTC"});
    ASSERT_GT(second.port, 0) << second.c.errText;
    EXPECT_NE(second.c.errText.find("每日额度按 Asia/Shanghai 时区计算"), std::string::npos)
        << second.c.errText;
    cli::Quota q1, q2;
    ASSERT_EQ(first.lookupGranted(&q1), 200);
    ASSERT_EQ(second.lookupGranted(&q2), 200);
    EXPECT_EQ(q2.Used, 2);
    EXPECT_EQ(q2.ResetAt, q1.ResetAt);
    EXPECT_TRUE(q2.ResetAt.ends_with(" 00:00 +08:00")) << q2.ResetAt;

    std::vector<std::string> utc = args;
    utc.insert(utc.end(), {"--day-zone", "UTC", "--listen", "127.0.0.1:0"});
    child refused;
    spawn(refused, ORVALE_SERVER_BINARY, utc, {"ORVALE_SERVER_KEYS=k", "TZ=Asia/Shanghai"});
    EXPECT_EQ(waitExit(refused), 1);
    EXPECT_NE(refused.errText.find("--day-zone Etc/UTC"), std::string::npos) << refused.errText;
    EXPECT_NE(refused.errText.find("每日额度时区 Asia/Shanghai 不一致"), std::string::npos)
        << refused.errText;
  }
}

// A usage report only reads: on a Redis no service has used yet it records no zone (nor anything
// else), and the first service then counts in its own.
TEST(DayZone, AUsageReportOnAFreshStoreLeavesTheZoneToTheFirstService) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << kRedis << " is not installed";
  const redis r;
  const std::vector<std::string> env = {"ORVALE_SERVER_KEYS=k", "TZ=Asia/Shanghai"};
  child report;
  spawn(report, ORVALE_SERVER_BINARY, {"usage", "--state", r.url()}, env);
  const std::string out = readAll(report.out);
  ASSERT_EQ(waitExit(report), 0) << report.errText;
  EXPECT_NE(out.find("+08:00"), std::string::npos) << out;
  EXPECT_EQ(r.keysAndUnexpiring().first, 0);

  server s({"--state", r.url(), "--day-zone", "UTC"}, env);
  ASSERT_GT(s.port, 0) << s.c.errText;
  cli::Quota q;
  ASSERT_EQ(s.lookupGranted(&q), 200);
  EXPECT_TRUE(q.ResetAt.ends_with(" 00:00 +00:00")) << q.ResetAt;
  EXPECT_EQ(r.command({"GET", "orvale:day-zone"}), "Etc/UTC");
}

}  // namespace
}  // namespace orvale::server::testsupport
