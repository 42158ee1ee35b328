// Clocks that step, with the real programs: the service runs under libfaketime, whose offset a
// file of the test's own sets while it runs (the monotonic clock is left alone, as NTP and a
// resumed VM leave it). redis-server does not run under libfaketime (its allocator and the
// library call each other without end), so Redis's clock is not stepped here.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "state_support.h"

namespace orvale::server::testsupport {
namespace {

// Whether lookups are answered 200 five times in a row within a few seconds (a moved deadline
// refuses them; the bound is only for a machine under load).
bool servesFiveInARow(server& s) {
  int inARow = 0;
  for (const auto end = std::chrono::steady_clock::now() + 5s;
       inARow < 5 && std::chrono::steady_clock::now() < end;) {
    inARow = s.lookup() == 200 ? inARow + 1 : 0;
  }
  return inARow == 5;
}

struct clocksTest : ::testing::Test {
  void SetUp() override {
    if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
    if (access(kFaketime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
  }
};

// A step of the replica's clock either way: lookups go on being served, with no deadline moved.
TEST_F(clocksTest, StepsOfTheReplicasClockMoveNoDeadline) {
  const tempFolder dir;
  const fakeClock replicaClock(dir, "replica");
  redis r;
  server s({"--state", r.url(), "--daily-limit", "0", "--rate-limit", "0"},
           replicaClock.env({"ORVALE_SERVER_KEYS=k"}));
  ASSERT_GT(s.port, 0) << s.c.errText;
  ASSERT_TRUE(servesFiveInARow(s));
  for (const char* offset : {"-0.5", "+0.5", "-1.5", "+0"}) {
    SCOPED_TRACE(offset);
    replicaClock.set(offset);
    EXPECT_TRUE(servesFiveInARow(s)) << s.c.errText;
  }
  // A clock set back far, and Redis stalled: the lookup still gets its 503 at its deadline
  // (half a second), not once the wall clock has caught up (30 s); the bound leaves room for a
  // loaded machine.
  replicaClock.set("-30");
  ASSERT_TRUE(servesFiveInARow(s)) << s.c.errText;
  kill(r.c.pid, SIGSTOP);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(s.lookup(), 503);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s);
  kill(r.c.pid, SIGCONT);
}

// The watchdog keeps time by the monotonic clock: a request head still arriving when the clock is
// set back 30 s is cut at the header limit (plus a sweep), not 30 s later, and one arriving
// after the step the same.
TEST_F(clocksTest, AClockSetBackHoldsUpNoHeaderTimeout) {
  const tempFolder dir;
  const fakeClock replicaClock(dir, "replica");
  server s({"--state", "memory", "--header-timeout", "1s", "--idle-timeout", "20s"},
           replicaClock.env({"ORVALE_SERVER_KEYS=k"}));
  ASSERT_GT(s.port, 0) << s.c.errText;
  const std::string part = "GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n";
  for (const char* when : {"before the step", "after it"}) {
    SCOPED_TRACE(when);
    rawConnection slow(s.port);
    ASSERT_TRUE(slow.send(part));
    const auto sent = std::chrono::steady_clock::now();
    replicaClock.set("-30");
    EXPECT_TRUE(slow.closedWithin(3s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
  }
  EXPECT_EQ(s.lookup(), 200);
}

// A replica whose clock is far from Redis's is not ready and says why; with its clock put right
// it is ready again.
TEST_F(clocksTest, AReplicaFarFromRedisClockIsUnready) {
  const tempFolder dir;
  const fakeClock replicaClock(dir, "replica");
  redis r;
  server s({"--state", r.url()}, replicaClock.env({"ORVALE_SERVER_KEYS=k"}));
  ASSERT_GT(s.port, 0) << s.c.errText;
  ASSERT_TRUE(s.readyIs(200));
  replicaClock.set("+30");
  ASSERT_TRUE(s.readyIs(503));
  // Measured over a round trip, taking Redis to have read its clock half way through: to within
  // a few milliseconds on a quiet machine, while a loaded one may stretch one half of a round
  // trip. The distance is measured again every second, so one of a few is that close.
  std::string body;
  bool close = false;
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       !close && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    body = s.get("/readyz").second;
    close = body.find("clock is +30.0 s") != std::string::npos ||
            body.find("clock is +29.9 s") != std::string::npos;
  }
  EXPECT_TRUE(close) << body;
  replicaClock.set("+0");
  EXPECT_TRUE(s.readyIs(200)) << s.get("/readyz").second;
}

// A replica's clock a day behind Redis's: the day's counter still outlives the charges made
// to it, so the daily limit holds.
TEST_F(clocksTest, TheDailyLimitHoldsOnAClockADayBehindRedis) {
  const tempFolder dir;
  const fakeClock replicaClock(dir, "replica");
  replicaClock.set("-25h");
  redis r;
  server s({"--state", r.url(), "--daily-limit", "3", "--rate-limit", "0"},
           replicaClock.env({"ORVALE_SERVER_KEYS=k"}));
  ASSERT_GT(s.port, 0) << s.c.errText;
  awaitRoomInDay(10s, -25h);
  for (int used = 1; used <= 3; ++used) {
    cli::Quota q;
    ASSERT_EQ(s.lookupGranted(&q), 200);
    EXPECT_EQ(q.Used, used);
  }
  EXPECT_EQ(s.lookup(), 429);
  EXPECT_EQ(r.keysAndUnexpiring().second, 0);
}

}  // namespace
}  // namespace orvale::server::testsupport
