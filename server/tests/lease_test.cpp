#include "server/lease.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orvale::server {
namespace {

using namespace std::chrono_literals;

TEST(LeaseSizing, ShareIsCutToAFractionOfWhatIsLeft) {
  struct Case {
    const char* name;
    std::int64_t left;
    std::size_t holders;
    std::int64_t want, share;
  };
  const Case cases[] = {
      {"want fits", 1000, 1, 100, 100},
      {"half of the rest for one holder", 100, 1, 1000, 50},
      {"a quarter each for two", 100, 2, 1000, 25},
      {"a sixth each for three", 100, 3, 1000, 16},
      {"no holder counts as one", 100, 0, 1000, 50},
      {"near the end: nothing beyond the need", 1, 1, 1000, 0},
      {"nothing left", 0, 1, 10, 0},
      {"over the limit (plan lowered)", -5, 1, 10, 0},
      {"no want", 1000, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaseShare(c.left, c.holders, c.want), c.share);
  }
}

TEST(LeaseSizing, WantFollowsThisProcessUse) {
  struct Case {
    const char* name;
    std::int64_t spent;
    std::chrono::milliseconds elapsed;
    std::int64_t want;
  };
  const Case cases[] = {
      {"a lease's span of use", 100, 2000ms, 100},
      {"used twice as fast", 100, 1000ms, 200},
      {"slow use", 10, 10000ms, 2},
      {"unused: one", 0, 5000ms, 1},
      {"a burst is measured over a tenth of a second", 50, 1ms, 1000},
      {"never past the cap", kMaxLease, 100ms, kMaxLease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(leaseWant(c.spent, c.elapsed), c.want);
  }
}

calendarDay dayOf(std::int64_t n) {
  calendarDay d;
  d.number = n;
  d.start = wallClock::time_point(std::chrono::hours(24 * n));
  d.end = d.start + std::chrono::hours(24);
  return d;
}

leaseAsk ask(std::uint64_t holder, std::int64_t need, std::int64_t want, wallClock::time_point now,
             limitSettings limits = {100, 10}) {
  return {"k", holder, limits, now, {}, need, need > 0 ? 1 : 0, want, want, {}};
}

TEST(LeaseCounts, GrantsCountLeasesOutAndRefusalsChangeNothing) {
  leaseCounts counts;
  const calendarDay today = dayOf(20000);
  const auto now = today.start + 1h;
  auto g = counts.take(ask(1, 10, 1000, now), today);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->addresses, 10 + 45);  // the need, and half of the 90 left beyond it
  EXPECT_EQ(g->requests, 1 + 4);
  EXPECT_EQ(g->used, 55);
  // A second holder gets a quarter of what is left.
  g = counts.take(ask(2, 0, 1000, now), today);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->addresses, 45 / 4);
  EXPECT_EQ(counts.holders("k"), 2u);

  const std::int64_t used = counts.used("k", today.number);
  const auto tooMuch = counts.take(ask(1, 100, 10, now), today);
  ASSERT_FALSE(tooMuch);
  EXPECT_EQ(tooMuch.error().why, refusal::kind::quotaExceeded);
  EXPECT_EQ(counts.used("k", today.number), used);

  // Given back: today's counts drop; another day's return is void.
  counts.giveBack({"k", 2, today.number, g->addresses, g->windowStart, g->requests, true});
  EXPECT_EQ(counts.used("k", today.number), 55);
  EXPECT_EQ(counts.holders("k"), 1u);
  counts.giveBack({"k", 1, today.number - 1, 55, {}, 0, false});
  EXPECT_EQ(counts.used("k", today.number), 55);

  // The rate: a minute's requests are leased out too; the last one is refused whole.
  for (std::int64_t counted = counts.windowUsed("k", g->windowStart); counted < 10; ++counted) {
    ASSERT_TRUE(counts.take(ask(1, 1, 0, now), today));
  }
  const auto rated = counts.take(ask(1, 1, 0, now), today);
  ASSERT_FALSE(rated);
  EXPECT_EQ(rated.error().why, refusal::kind::rateLimited);
  EXPECT_GE(rated.error().retryAfterSeconds, 1);
  // A new minute starts at 0, a new day too, and forgets the holders that never came back.
  ASSERT_TRUE(counts.take(ask(1, 1, 0, now + 1min), today));
  ASSERT_TRUE(counts.take(ask(3, 1, 0, today.end), dayOf(20001)));
  EXPECT_EQ(counts.used("k", 20001), 1);
  EXPECT_EQ(counts.holders("k"), 1u);
}

// A book on the in-process authority: the owner's loop, as the service would run it.
struct Owner {
  memoryAuthority& authority;
  leaseBook book;

  std::expected<keyQuota, refusal> lookup(std::int64_t addresses, wallClock::time_point now,
                                          limitSettings limits = {100, 0}) {
    if (auto got = book.spend("k", limits, addresses, now)) return got->quota;
    const leaseAsk a = book.askFor("k", limits, addresses, now, steadyClock::now() + 1s);
    std::expected<keyQuota, refusal> result;
    authority.take(a, [&](leaseAnswer answer) {
      auto settled = book.settle(a, std::move(answer), now, true);
      if (!settled) {
        result = std::unexpected(settled.error());
      } else {
        result = (*settled)->quota;
      }
    });
    sendBack();
    return result;
  }
  void sendBack() {
    for (const leaseReturn& r : book.returns()) authority.giveBack(r);
  }
};

TEST(LeaseBook, ServesFromItsLeaseAndGivesBackWhatIsIdle) {
  memoryAuthority authority(dayZoneChoice{"UTC", true});
  Owner one{authority, leaseBook(1)};
  const auto now = wallClock::now();
  auto q = one.lookup(1, now);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Used, 1);
  const std::int64_t leased = authority.used("k", now);
  EXPECT_EQ(leased, 1 + kFirstLease);
  // Spent from the lease: the authority's count does not move, the answer counts this use.
  q = one.lookup(2, now + 1ms);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Used, 3);
  EXPECT_EQ(authority.used("k", now), leased);

  // Below its low-water mark the book asks for more before a request has to wait.
  std::vector<leaseAsk> refills = one.book.refills(now + 2ms, steadyClock::now() + 1s);
  ASSERT_EQ(refills.size(), 1u);
  EXPECT_EQ(refills[0].needAddresses, 0);
  EXPECT_TRUE(one.book.refills(now + 3ms, steadyClock::now() + 1s).empty());  // one at a time
  authority.take(refills[0], [&](leaseAnswer answer) {
    ASSERT_TRUE(one.book.settle(refills[0], std::move(answer), now + 4ms, true));
  });
  EXPECT_GT(one.book.holding("k").addresses, 6);

  // Unused for a second, the lease goes back: the count is what was served.
  one.book.idle(now + kLeaseIdle);
  EXPECT_TRUE(one.book.returns().empty());
  one.book.idle(now + 1ms + kLeaseIdle);
  one.sendBack();
  EXPECT_EQ(authority.used("k", now), 3);
}

TEST(LeaseBook, LateAnswersRefundsAndPlanChangesStayInTheCount) {
  memoryAuthority authority(dayZoneChoice{"UTC", true});
  leaseBook book(1);
  const auto now = wallClock::now();
  const limitSettings plan{100, 0};
  // An answer that came after its request's 503: the need joins the lease, nothing is lost.
  const leaseAsk a = book.askFor("k", plan, 5, now, steadyClock::now());
  authority.take(a, [&](leaseAnswer answer) {
    auto settled = book.settle(a, std::move(answer), now, false);
    ASSERT_TRUE(settled);
    EXPECT_FALSE(*settled);
  });
  EXPECT_EQ(book.holding("k").addresses, 5 + kFirstLease);

  // A refund goes back into the lease.
  auto spent = book.spend("k", plan, 4, now);
  ASSERT_TRUE(spent);
  book.refund(spent->charge, now);
  EXPECT_EQ(book.holding("k").addresses, 5 + kFirstLease);

  // A new plan: what was taken under the old one goes back before anything is spent.
  EXPECT_FALSE(book.spend("k", {3, 0}, 1, now));
  for (const leaseReturn& r : book.returns()) authority.giveBack(r);
  EXPECT_EQ(book.holding("k").addresses, 0);
  EXPECT_EQ(authority.used("k", now), 0);

  // Drained: everything goes back, and so does a grant that answers afterwards.
  const leaseAsk b = book.askFor("k", plan, 1, now, steadyClock::now() + 1s);
  book.drain();
  authority.take(
      b, [&](leaseAnswer answer) { ASSERT_TRUE(book.settle(b, std::move(answer), now, true)); });
  for (const leaseReturn& r : book.returns()) authority.giveBack(r);
  EXPECT_EQ(authority.used("k", now), 1);
}

// Two processes spend a key to its end: the last addresses go one by one through the
// authority, and every one of them is served.
TEST(LeaseBook, TheEndOfAnAllowanceIsExact) {
  memoryAuthority authority(dayZoneChoice{"UTC", true});
  Owner a{authority, leaseBook(1)}, b{authority, leaseBook(2)};
  const auto now = wallClock::now();
  std::int64_t served = 0;
  for (int i = 0; i < 1000; ++i) {
    Owner& o = i % 3 == 0 ? b : a;
    const auto t = now + std::chrono::milliseconds(i);
    if (o.lookup(1, t)) ++served;
    if (i % 10 == 0) {
      for (const leaseAsk& r : o.book.refills(t, steadyClock::now() + 1s)) {
        authority.take(
            r, [&](leaseAnswer answer) { (void)o.book.settle(r, std::move(answer), t, true); });
      }
    }
  }
  EXPECT_EQ(served, 100);
  EXPECT_EQ(authority.used("k", now), 100);
  const auto refused = a.lookup(1, now + 2s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().why, refusal::kind::quotaExceeded);
}

// Steady traffic on a busy key from three processes, with the store two milliseconds away:
// after the first requests, refills ahead of need mean no request waits for the store, and the
// store is asked less than once per thousand lookups.
TEST(LeaseBook, SteadyTrafficNeitherWaitsNorAsksOften) {
  leaseCounts counts;
  calendarDay today;
  today.number = 20000;
  today.start = wallClock::time_point(std::chrono::hours(24 * 20000));
  today.end = today.start + std::chrono::hours(24);
  struct inFlight {
    int book;
    leaseAsk ask;
    leaseAnswer answer;
    std::chrono::milliseconds at;
  };
  std::vector<leaseBook> books{leaseBook(1), leaseBook(2), leaseBook(3)};
  std::vector<inFlight> flying;
  const limitSettings busy{100000000, 0};
  std::int64_t lookups = 0, takes = 0;
  std::chrono::milliseconds lastWait{-1};
  for (std::chrono::milliseconds t{0}; t < 20s; ++t) {
    const auto now = today.start + 1h + t;
    for (auto it = flying.begin(); it != flying.end();) {
      if (it->at > t) {
        ++it;
        continue;
      }
      (void)books[it->book].settle(it->ask, std::move(it->answer), now, true);
      it = flying.erase(it);
    }
    for (int b = 0; b < 3; ++b) {
      const auto send = [&](const leaseAsk& a) {
        ++takes;
        flying.push_back({b, a, counts.take(a, today), t + 2ms});
      };
      for (int r = 0; r < 10; ++r, ++lookups) {
        if (books[b].spend("k", busy, 1, now)) continue;
        lastWait = t;
        send(books[b].askFor("k", busy, 1, now, {}));
      }
      for (const leaseAsk& a : books[b].refills(now, {})) send(a);
      for (const leaseReturn& r : books[b].returns()) counts.giveBack(r);
    }
  }
  EXPECT_LT(lastWait, 10ms);  // until the first leases came back
  EXPECT_LE(takes * 1000, lookups);
}

}  // namespace
}  // namespace orvale::server
