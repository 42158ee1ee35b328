// Leases under a deterministic simulation: several processes, each a leaseBook, share one
// authority over a message channel per process (first in, first out, as one connection).
// Seeded schedules mix requests, refunds, refills, idle keys, stalls of the authority past the
// deadline, answers that come late, crashes, drains, plan changes and the ends of minutes and
// days. After every step every key's counts are held to what was served, held, under way and
// lost; at the end, with everyone idle, each key's allowance is spent to its last address.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/lease.h"

namespace orvale::server {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

constexpr ms kDay = std::chrono::hours(24);
constexpr ms kDeadline = kQuotaDeadline;

// Days in UTC, by arithmetic: the calendar is not what is under test.
calendarDay utcDay(wallClock::time_point t) {
  const auto since = std::chrono::duration_cast<ms>(t.time_since_epoch());
  calendarDay d;
  d.number = since / kDay;
  d.start = wallClock::time_point(d.number * kDay);
  d.end = d.start + kDay;
  return d;
}

using dayKey = std::pair<std::string, std::int64_t>;
using minuteKey = std::pair<std::string, wallClock::time_point>;

struct message {
  enum class kind { take, back, answer } what = kind::take;
  ms at{0};
  int proc = 0;
  int life = 0;    // the process's incarnation that sent the take
  int waiter = 0;  // the waiting request, -1 for a refill
  leaseAsk ask;
  leaseReturn back;
  leaseAnswer answer;
};

struct waiter {
  leaseAsk ask;
  bool answered = false;  // 503 at its deadline
};

struct process {
  std::unique_ptr<leaseBook> book;
  int life = 0;
  bool draining = false;
  ms lastOut{0}, lastIn{0};  // keep each direction of the channel in order
  std::map<int, waiter> waiting;
  std::vector<leaseCharge> served;  // recent charges, for refunds
};

struct plan {
  limitSettings limits;
  std::int64_t maxDaily = 0, maxRate = 0;  // the most it has had, what served is held to
  bool unlimitedDay = false;               // it has had no daily limit
};

class simulation {
 public:
  explicit simulation(std::uint32_t seed) : rng_(seed) {
    // Some schedules start just before midnight, so that a day ends under them.
    const std::int64_t day = 20000 + pick(0, 100);
    start_ = wallClock::time_point(day * kDay + (chance(25) ? kDay - 90s : ms(pick(0, 80000000))));
    for (int i = 0; i < pick(2, 4); ++i) procs_.push_back(fresh());
    for (int k = 0; k < pick(1, 3); ++k) {
      plan p;
      p.limits = randomLimits();
      p.maxDaily = p.limits.dailyLimit;
      p.unlimitedDay = p.limits.dailyLimit == 0;
      p.maxRate = p.limits.rateLimit;
      plans_["key" + std::to_string(k)] = p;
    }
  }

  void run(int steps) {
    for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) {
      step();
      deliver();
      check();
    }
  }

  // Everyone goes idle, gives back and hears every answer; then what was counted is what was
  // served and what crashes left behind, and the rest of each allowance can be spent exactly.
  void finish() {
    faults_ = false;
    settleAll();
    for (const auto& [key, p] : plans_) {
      SCOPED_TRACE(key);
      const std::int64_t d = utcDay(now()).number;
      EXPECT_EQ(counts_.used(key, d), served_[dayKey(key, d)] + leaked_[dayKey(key, d)]);
      exhaust(key);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  std::int64_t pick(std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_);
  }
  bool chance(int percent) { return pick(0, 99) < percent; }
  wallClock::time_point now() const { return start_ + clock_; }
  steadyClock::time_point steadyNow() const { return steadyClock::time_point(clock_); }

  limitSettings randomLimits() {
    limitSettings s;
    s.dailyLimit = chance(10) ? 0 : pick(1, 2000);
    s.rateLimit = chance(30) ? 0 : pick(5, 600);
    return s;
  }

  process fresh() {
    process p;
    p.book = std::make_unique<leaseBook>(++holders_);
    return p;
  }

  std::string anyKey() {
    auto it = plans_.begin();
    std::advance(it, pick(0, static_cast<std::int64_t>(plans_.size()) - 1));
    return it->first;
  }

  void step() {
    clock_ += chance(1) ? ms(pick(20000, 70000)) : ms(pick(0, 40));
    const int i = static_cast<int>(pick(0, static_cast<std::int64_t>(procs_.size()) - 1));
    process& p = procs_[i];
    const int roll = static_cast<int>(pick(0, 99));
    if (p.draining) {
      if (p.waiting.empty() && !pendingFor(i)) replace(i);  // gone; a new process in its place
    } else if (roll < 60) {
      // Mostly single lookups, some batches, and quota requests that count only against the rate.
      request(i, anyKey(), chance(5) ? 0 : chance(70) ? 1 : pick(1, 100));
    } else if (roll < 80) {
      housekeep(i);
    } else if (roll < 84 && !p.served.empty()) {
      refund(i);
    } else if (faults_ && roll < 86) {
      stallUntil_ = clock_ + ms(pick(400, 1500));
    } else if (faults_ && roll < 87) {
      crash(i);
    } else if (faults_ && roll < 88) {
      p.draining = true;
      p.book->drain();
      flush(i);
    } else if (roll < 89) {
      plan& pl = plans_[anyKey()];
      pl.limits = randomLimits();
      pl.maxDaily = std::max(pl.maxDaily, pl.limits.dailyLimit);
      pl.unlimitedDay = pl.unlimitedDay || pl.limits.dailyLimit == 0;
      pl.maxRate = std::max(pl.maxRate, pl.limits.rateLimit);
    }
  }

  // A request on process i; its waiter id, or 0 when it was served from the leases.
  int request(int i, const std::string& key, std::int64_t addresses) {
    process& p = procs_[i];
    const limitSettings limits = plans_[key].limits;
    if (auto got = p.book->spend(key, limits, addresses, now())) {
      // Spent from a lease: of a day and a minute that hold now.
      const calendarDay d = utcDay(now());
      EXPECT_EQ(got->charge.day, d.number);
      if (limits.rateLimit > 0) {
        EXPECT_LT(now(), got->charge.windowStart + 1min);
      }
      served(i, got->charge, *got);
      flush(i);
      return 0;
    }
    flush(i);
    const int id = ++waiters_;
    leaseAsk ask = p.book->askFor(key, limits, addresses, now(), steadyNow() + kDeadline);
    p.waiting[id] = {ask, false};
    send(i, message{message::kind::take, {}, i, p.life, id, ask, {}, {}});
    return id;
  }

  void housekeep(int i) {
    process& p = procs_[i];
    for (leaseAsk& ask : p.book->refills(now(), steadyNow() + kDeadline)) {
      send(i, message{message::kind::take, {}, i, p.life, -1, std::move(ask), {}, {}});
    }
    p.book->idle(now());
    flush(i);
  }

  void refund(int i) {
    process& p = procs_[i];
    const leaseCharge c = p.served.back();
    p.served.pop_back();
    served_[dayKey(c.key, c.day)] -= c.addresses;
    ownUsed_[{i, p.life, c.key, c.day}] -= c.addresses;
    servedRequests_[minuteKey(c.key, c.windowStart)] -= c.requests;
    p.book->refund(c, now());
    flush(i);
  }

  void crash(int i) {
    process& p = procs_[i];
    for (const auto& [key, pl] : plans_) {
      const leaseHolding h = p.book->holding(key);
      leaked_[dayKey(key, h.day)] += h.addresses;
      leakedRequests_[minuteKey(key, h.windowStart)] += h.requests;
    }
    replace(i);
  }

  void replace(int i) {
    const int life = procs_[i].life;
    procs_[i] = fresh();
    procs_[i].life = life + 1;
  }

  bool pendingFor(int i) const {
    for (const message& m : queue_) {
      if (m.proc == i && m.what != message::kind::back) return true;
    }
    return false;
  }

  void served(int i, const leaseCharge& c, const leaseSpent& s) {
    process& p = procs_[i];
    served_[dayKey(c.key, c.day)] += c.addresses;
    servedRequests_[minuteKey(c.key, c.windowStart)] += c.requests;
    // The answer never says less was used than this process used itself today.
    const std::int64_t own = (ownUsed_[{i, p.life, c.key, c.day}] += c.addresses);
    EXPECT_GE(s.quota.Used, own) << c.key;
    EXPECT_GE(s.quota.Remaining, 0);
    p.served.push_back(c);
    if (p.served.size() > 8) p.served.erase(p.served.begin());
  }

  void flush(int i) {
    for (leaseReturn& r : procs_[i].book->returns()) {
      send(i, message{message::kind::back, {}, i, procs_[i].life, 0, {}, std::move(r), {}});
    }
  }

  ms latency() { return ms(pick(1, 5)); }

  void send(int i, message m) {
    process& p = procs_[i];
    m.at = std::max(clock_ + latency(), p.lastOut);
    p.lastOut = m.at;
    queue_.push_back(std::move(m));
  }

  void deliver() {
    // Timers first: a request not answered by its deadline got its 503.
    for (process& p : procs_) {
      for (auto& [id, w] : p.waiting) {
        if (steadyNow() > w.ask.deadline) w.answered = true;
      }
    }
    for (bool again = true; again;) {
      again = false;
      for (std::size_t n = 0; n < queue_.size(); ++n) {
        if (queue_[n].at > clock_) continue;
        message m = std::move(queue_[n]);
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(n));
        handle(std::move(m));
        again = true;
        break;
      }
    }
  }

  void handle(message m) {
    if (m.what != message::kind::answer && m.at < stallUntil_) {
      // The authority is stalled: it gets to what was sent when it wakes, in order.
      m.at = stallUntil_;
      queue_.push_back(std::move(m));
      return;
    }
    if (m.what == message::kind::back) {
      counts_.giveBack(m.back);
      return;
    }
    if (m.what == message::kind::take) {
      m.answer = steadyNow() > m.ask.deadline
                     ? leaseAnswer(std::unexpected(storeUnavailable("late")))
                     : counts_.take(m.ask, utcDay(m.ask.now));
      if (m.answer) checkGrant(m.ask);
      m.what = message::kind::answer;
      process& p = procs_[m.proc];
      // Now and then an answer is held up on its way past the request's deadline.
      const ms way = faults_ && chance(5) ? ms(pick(300, 800)) : latency();
      m.at = std::max(clock_ + way, p.lastIn);
      p.lastIn = m.at;
      queue_.push_back(std::move(m));
      return;
    }
    process& p = procs_[m.proc];
    if (m.life != p.life) {  // its process was killed: what it was granted stays counted
      if (m.answer) {
        leaked_[dayKey(m.ask.key, m.answer->day.number)] += m.answer->addresses;
        leakedRequests_[minuteKey(m.ask.key, m.answer->windowStart)] += m.answer->requests;
      }
      return;
    }
    bool wanted = false;
    if (m.waiter > 0) {
      waiter& w = p.waiting.at(m.waiter);
      wanted = !w.answered && steadyNow() <= w.ask.deadline;
      p.waiting.erase(m.waiter);
    }
    auto settled = p.book->settle(m.ask, std::move(m.answer), now(), wanted);
    if (settled && *settled) served(m.proc, (*settled)->charge, **settled);
    flush(m.proc);
  }

  // The authority's own rule, held to each plan: no grant takes a count past its limit.
  void checkGrant(const leaseAsk& ask) {
    const std::int64_t used = counts_.used(ask.key, utcDay(ask.now).number);
    if (ask.limits.dailyLimit > 0) {
      EXPECT_LE(used, ask.limits.dailyLimit) << ask.key;
    }
    if (ask.limits.rateLimit > 0) {
      EXPECT_LE(counts_.windowUsed(ask.key, counts_.windowStart(ask.key)), ask.limits.rateLimit);
    }
  }

  // What is under way on the channels for a key's day or minute: taken or given back.
  std::pair<std::int64_t, std::int64_t> inFlight(const std::string& key, std::int64_t day,
                                                 wallClock::time_point window) const {
    std::int64_t addresses = 0, requests = 0;
    for (const message& m : queue_) {
      if (m.what == message::kind::back && m.back.key == key) {
        if (m.back.day == day) addresses += m.back.addresses;
        if (m.back.windowStart == window) requests += m.back.requests;
      } else if (m.what == message::kind::answer && m.answer && m.ask.key == key) {
        if (m.answer->day.number == day) addresses += m.answer->addresses;
        if (m.answer->windowStart == window) requests += m.answer->requests;
      }
    }
    return {addresses, requests};
  }

  void check() {
    const std::int64_t d = utcDay(now()).number;
    for (const auto& [key, pl] : plans_) {
      SCOPED_TRACE(key);
      const wallClock::time_point w = counts_.windowStart(key);
      const bool windowLive = now() < w + 1min;
      std::int64_t heldA = 0, heldR = 0;
      for (const process& p : procs_) {
        const leaseHolding h = p.book->holding(key);
        if (h.day == d) heldA += h.addresses;
        if (h.windowStart == w) heldR += h.requests;
      }
      const auto [flyA, flyR] = inFlight(key, d, w);
      const std::int64_t spent = served_[dayKey(key, d)];
      // Nothing served beyond the allowance or the rate, whichever plan was in force.
      if (!pl.unlimitedDay) {
        EXPECT_LE(spent, pl.maxDaily);
      }
      if (pl.maxRate > 0) {
        EXPECT_LE(servedRequests_[minuteKey(key, w)], pl.maxRate);
      }
      // Every unit the authority counted is served, held, under way or lost with a crash.
      EXPECT_EQ(counts_.used(key, d), spent + heldA + flyA + leaked_[dayKey(key, d)]);
      if (windowLive && pl.limits.rateLimit > 0) {
        EXPECT_EQ(counts_.windowUsed(key, w), servedRequests_[minuteKey(key, w)] + heldR + flyR +
                                                  leakedRequests_[minuteKey(key, w)]);
      }
      if (::testing::Test::HasFailure()) {
        FAIL() << "at " << clock_.count() << " ms";
      }
    }
  }

  void settleAll() {
    clock_ = std::max(clock_, stallUntil_);
    for (int round = 0; round < 50 && (!queue_.empty() || anyWaiting()); ++round) {
      clock_ += 100ms;
      deliver();
    }
    clock_ += kLeaseIdle + 1ms;
    for (int i = 0; i < static_cast<int>(procs_.size()); ++i) {
      procs_[i].book->idle(now());
      flush(i);
    }
    clock_ += 100ms;
    deliver();
    ASSERT_TRUE(queue_.empty());
    check();
  }

  bool anyWaiting() const {
    for (const process& p : procs_) {
      if (!p.waiting.empty()) return true;
    }
    return false;
  }

  // Spends what is left of a key's day from one process: halving the batch at each refusal, down
  // to a single address, which must then be refused with the allowance counted to its end.
  void exhaust(const std::string& key) {
    if (plans_[key].limits.dailyLimit == 0) return;
    if (procs_[0].draining) replace(0);
    // A plan lowered below what the day had counted already leaves nothing more to spend.
    const std::int64_t day = utcDay(now()).number;
    const std::int64_t before = counts_.used(key, day);
    std::int64_t size = 100;
    for (int tries = 0; tries < 20000; ++tries) {
      const wallClock::time_point asked = now();
      const int id = request(0, key, size);
      std::optional<refusal> refused;
      if (id > 0) {
        while (procs_[0].waiting.contains(id)) {
          clock_ += 1ms;
          for (message& m : queue_) {
            if (m.what == message::kind::answer && m.waiter == id && !m.answer) {
              refused = m.answer.error();
            }
          }
          deliver();
        }
      }
      if (!refused) continue;
      if (refused->why == refusal::kind::rateLimited) {
        clock_ += std::chrono::seconds(refused->retryAfterSeconds);
        continue;
      }
      ASSERT_EQ(refused->why, refusal::kind::quotaExceeded);
      if (size > 1) {
        size /= 2;
        continue;
      }
      // Refused with no lease left anywhere: the day is counted to its end.
      const std::int64_t d = utcDay(asked).number;
      const std::int64_t limit = plans_[key].limits.dailyLimit;
      EXPECT_EQ(served_[dayKey(key, d)] + leaked_[dayKey(key, d)],
                d == day ? std::max(limit, before) : limit);
      return;
    }
    FAIL() << "the allowance was not spent";
  }

  std::mt19937 rng_;
  wallClock::time_point start_;
  ms clock_{1000};
  ms stallUntil_{0};
  bool faults_ = true;
  std::uint64_t holders_ = 0;
  int waiters_ = 0;
  leaseCounts counts_;
  std::vector<process> procs_;
  std::map<std::string, plan> plans_;
  std::deque<message> queue_;
  std::map<dayKey, std::int64_t> served_, leaked_;
  std::map<minuteKey, std::int64_t> servedRequests_, leakedRequests_;
  std::map<std::tuple<int, int, std::string, std::int64_t>, std::int64_t> ownUsed_;
};

TEST(LeaseSimulation, ThousandsOfSchedulesKeepEveryCount) {
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    simulation sim(seed);
    sim.run(400);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
    sim.finish();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace orvale::server
