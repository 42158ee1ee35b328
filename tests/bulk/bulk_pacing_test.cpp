#include <gtest/gtest.h>

#include "bulk/pacing.h"

namespace orvale::cli::bulk {
namespace {

TEST(BulkPacing, TakesTheTightestRequestPolicyOfTheRateFields) {
  struct Case {
    const char* name;
    const char* policy;
    const char* state;
    std::optional<rateWindow> want;
  } cases[] = {
      {"the service's own", R"("minute";q=600;w=60, "day";q=10000;w=86400;qu="addresses")",
       R"("minute";r=599;t=42, "day";r=9990;t=3600)", rateWindow{600, 599, 42, 60}},
      {"addresses only: the allowance, not a pace", R"("day";q=10000;w=86400;qu="addresses")",
       R"("day";r=0;t=3600)", std::nullopt},
      {"requests named as the unit", R"(burst;q=5;w=1;qu="requests")", "burst;r=0;t=1",
       rateWindow{5, 0, 1, 1}},
      {"the one with less left", R"("a";q=100;w=60, "b";q=10;w=1)", R"("b";r=3;t=1, "a";r=50;t=9)",
       rateWindow{10, 3, 1, 1}},
      {"no state for the policy", R"("minute";q=600;w=60)", R"("other";r=1;t=1)", std::nullopt},
      {"a state without its time", R"("minute";q=600;w=60)", R"("minute";r=1)", std::nullopt},
      {"negative", R"("minute";q=600;w=60)", R"("minute";r=-1;t=5)", std::nullopt},
      {"a decimal", R"("minute";q=600;w=60)", R"("minute";r=1.5;t=5)", std::nullopt},
      {"an open string", R"("minute;q=600;w=60)", R"("minute";r=1;t=5)", std::nullopt},
      {"a trailing comma", R"("minute";q=600;w=60,)", R"("minute";r=1;t=5)", std::nullopt},
      {"absent", "", "", std::nullopt},
      {"a huge number", R"("minute";q=600;w=60)", R"("minute";r=99999999999999999999;t=5)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = requestWindow(c.policy, c.state);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->quota, c.want->quota);
      EXPECT_EQ(got->remaining, c.want->remaining);
      EXPECT_EQ(got->resetSeconds, c.want->resetSeconds);
      EXPECT_EQ(got->windowSeconds, c.want->windowSeconds);
    }
  }
}

TEST(BulkPacing, SendsWhatTheWindowHoldsLessWhatIsOnItsWayThenWaitsForTheNext) {
  using clock = requestPacer::clock;
  const auto t0 = clock::now();
  requestPacer p;
  clock::time_point until;
  // No figure yet: requests go freely.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.take(t0, until));
  // An answer leaves 5, with three more on their way that it may not count: two may follow.
  p.finished(rateWindow{10, 5, 2, 60}, t0);
  EXPECT_TRUE(p.take(t0, until));
  EXPECT_TRUE(p.take(t0, until));
  EXPECT_FALSE(p.take(t0, until));
  EXPECT_EQ(until, t0 + std::chrono::seconds(2));
  // An answer that overtook others, counted before them, leaves no more than there is; one
  // without the fields changes nothing either.
  p.finished(rateWindow{10, 9, 2, 60}, t0);
  p.finished(std::nullopt, t0);
  EXPECT_FALSE(p.take(t0 + std::chrono::seconds(1), until));
  // The next window holds the policy's quota, for the policy's window.
  const auto next = t0 + std::chrono::seconds(2);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(p.take(next, until)) << i;
  EXPECT_FALSE(p.take(next, until));
  EXPECT_EQ(until, next + std::chrono::seconds(60));
  // An answer from it that says less is left than thought is believed.
  for (int i = 0; i < 10; ++i) p.finished(std::nullopt, next);
  p.finished(rateWindow{10, 0, 30, 60}, next);
  EXPECT_FALSE(p.take(next + std::chrono::seconds(10), until));
  EXPECT_EQ(until, next + std::chrono::seconds(30));
}

}  // namespace
}  // namespace orvale::cli::bulk
