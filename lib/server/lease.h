// Quota leases: a process takes a block of a key's daily allowance and of its current minute's
// rate from the authority that counts them (a store) in one atomic call, spends it from its own
// memory on the loop that serves the request, and gives back what it did not use. Nothing is
// served that was not leased first, so no number of processes can serve more than a key's
// allowance or rate; a request waits for the authority only when its process holds no lease that
// covers it.
//
// Two sides:
//   - the authority's (`leaseCounts`): the key's count, which includes every block leased out, so
//     a block that never comes back (its process was killed) stays counted: over-count, never
//     over-admission. `memoryAuthority` is it in this process; a shared store runs the same
//     rules in its transaction or script.
//   - the process's (`leaseBook`): what it holds per key, the sizes it asks for, the refills
//     ahead of need and the blocks it gives back (idle, drain, plan change). It never calls the
//     authority itself: it says what to ask and what to give back, and its owner sends it, so
//     the book works unchanged on any authority and in a simulation.
//
//     leaseBook book(holder);  // one per event loop
//     if (auto got = book.spend(key, limits, addresses, now)) {
//       answer(got->quota);
//     } else {
//       leaseAsk ask = book.askFor(key, limits, addresses, now, deadline);
//       authority.take(ask, [&](leaseAnswer a) {  // brought back to the book's thread
//         answer(book.settle(ask, std::move(a), now, /*wanted=*/!pastDeadline));
//       });
//     }
//     each loop turn: take book.refills(now, deadline), call book.idle(now), and give back
//     every book.returns().
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/calendar.h"
#include "server/limits.h"

namespace orvale::server {

// What one served request took from a lease, to give back if it is not answered after all; also
// what a book put aside from its leases for a request that waits on a take.
struct leaseCharge {
  std::string key;
  std::int64_t day = 0;
  std::int64_t addresses = 0;
  wallClock::time_point windowStart{};
  std::int64_t requests = 0;
};

// One atomic take: what the waiting request needs (granted whole or refused, changing nothing),
// and what the process would like on top, which the authority cuts to the sizing rule.
struct leaseAsk {
  std::string key;
  std::uint64_t holder = 0;  // the asking process (one leaseBook)
  limitSettings limits{};    // the key's plan, as with every quota call
  wallClock::time_point now{};
  steadyClock::time_point deadline{};  // a take reached after it changes nothing
  std::int64_t needAddresses = 0;      // 0 with needRequests 0: a refill, never refused for quota
  std::int64_t needRequests = 0;
  std::int64_t wantAddresses = 0;  // beyond the need
  std::int64_t wantRequests = 0;
  // What the asking book put aside from its own leases for the request, so that only the
  // shortfall is asked for; the authority ignores it.
  leaseCharge reserved;
};

// What a take got, the need included, and where the key stands at the authority after it.
struct leaseGrant {
  std::int64_t addresses = 0;
  std::int64_t requests = 0;
  calendarDay day;        // the day the addresses count for
  std::int64_t used = 0;  // the day's count after the grant: served and leased out, everyone's
  wallClock::time_point windowStart{}, windowEnd{};  // the minute the requests count for
  std::int64_t windowUsed = 0;                       // the minute's count after the grant
};

using leaseAnswer = std::expected<leaseGrant, refusal>;
// Called exactly once per take, on whichever thread the authority completes on.
using leaseDone = std::function<void(leaseAnswer)>;

// Unspent units given back. A block of a day or minute that is over is void on both sides: the
// authority ignores it. `release`: the holder holds nothing of the key any more.
struct leaseReturn {
  std::string key;
  std::uint64_t holder = 0;
  std::int64_t day = 0;
  std::int64_t addresses = 0;
  wallClock::time_point windowStart{};
  std::int64_t requests = 0;
  bool release = false;
};

// The sizing rule: of what a key has left, one take gets at most left ÷ (2 × holders), the
// holders counting the asker; a want beyond that is cut, so several processes never lease the
// whole rest between them, and near the end the share is 0 and each request is counted at the
// authority by itself, which makes the end of an allowance exact.
std::int64_t leaseShare(std::int64_t left, std::size_t holders, std::int64_t want);

// What a process asks for on top of a need: about kLeaseSpan of its own use of the key, measured
// as `spent` units since its last grant `elapsed` ago, never more than kMaxLease. A book asks for
// kFirstLease of a key it has no measure of yet.
std::int64_t leaseWant(std::int64_t spent, std::chrono::milliseconds elapsed);
inline constexpr std::chrono::milliseconds kLeaseSpan{2000};
inline constexpr std::int64_t kFirstLease = 8;
inline constexpr std::int64_t kMaxLease = 1 << 20;
// A key this process has not used for this long gives its leases back.
inline constexpr std::chrono::milliseconds kLeaseIdle{1000};

// The authority's counts: per key, the day's count and the minute's, each including the blocks
// leased out, and who holds blocks of it. Not safe for concurrent use (its owner locks it, as a
// store's transaction does); the caller works out the day, and refuses a take that reaches it
// past its deadline without calling take().
class leaseCounts {
 public:
  // The rate is checked first, then the day; a need that does not fit is refused and changes
  // nothing. The minute is a fixed window opened by the first take after the last one ran out.
  leaseAnswer take(const leaseAsk& ask, const calendarDay& today);
  // Gives back units of the key's current day and minute; any other day's or minute's are void.
  void giveBack(const leaseReturn& back);

  // What the key's day and current minute count now (0 for another day); its holders.
  std::int64_t used(const std::string& key, std::int64_t day) const;
  std::int64_t windowUsed(const std::string& key, wallClock::time_point windowStart) const;
  std::size_t holders(const std::string& key) const;
  wallClock::time_point windowStart(const std::string& key) const;

 private:
  struct account {
    std::int64_t day = -1;
    std::int64_t used = 0;
    wallClock::time_point windowStart{};
    std::int64_t inWindow = 0;
    // Holders of blocks of the day; one killed with blocks out stays until the day ends, which
    // only makes the others' shares smaller.
    std::unordered_set<std::uint64_t> holders;
  };
  static void roll(account& a, const calendarDay& today, wallClock::time_point now);

  std::unordered_map<std::string, account> accounts_;
};

// The authority in this process, for the memory store: takes complete at once, on the caller's
// thread. Safe for concurrent use.
class memoryAuthority {
 public:
  explicit memoryAuthority(dayZoneChoice zone = {});
  void take(const leaseAsk& ask, const leaseDone& done);
  void giveBack(const leaseReturn& back);
  std::int64_t used(const std::string& key, wallClock::time_point now) const;

 private:
  localCalendar calendar_;
  mutable std::mutex mutex_;
  leaseCounts counts_;
};

struct leaseSpent {
  keyQuota quota;  // what the answer says
  leaseCharge charge;
};

// What the book holds of one key, for the owner's accounting and tests; what it put aside for
// requests waiting on a take is held too.
struct leaseHolding {
  std::int64_t day = -1;
  std::int64_t addresses = 0;
  wallClock::time_point windowStart{};
  std::int64_t requests = 0;
};

// One process's leases, per key. Not safe for concurrent use: one book belongs to one event
// loop and every method is called on that loop's thread; the authority's answers are brought to
// that thread before settle(). Each book is one holder to the authority (`holder`, unique among
// the processes and loops sharing it).
//
// What an answer says: `used` is the key's count as this book last learnt it from the
// authority, less what it holds unspent, plus its own use since: exact for this process's own
// use, and higher than the key's true use by at most the blocks other holders had unspent at
// that take (the answer errs toward less left, never toward more).
class leaseBook {
 public:
  explicit leaseBook(std::uint64_t holder) : holder_(holder) {}

  // Serves a request from the leases held, when they cover its addresses and one request of the
  // minute under the same plan; nullopt: it must ask (askFor). A plan other than the one the
  // leases were taken under gives them back first.
  std::optional<leaseSpent> spend(const std::string& key, const limitSettings& limits,
                                  std::int64_t addresses, wallClock::time_point now);

  // The take a request that spend() could not serve waits for: its need (what the leases held
  // do not cover; what they do is put aside for it), and a refill on top unless one is under
  // way for the key already.
  leaseAsk askFor(const std::string& key, const limitSettings& limits, std::int64_t addresses,
                  wallClock::time_point now, steadyClock::time_point deadline);

  // Takes the answer to an ask into the book. For a waiting request still `wanted`, its need is
  // spent and its quota returned; for one answered already (503 at its deadline) the need joins
  // the lease, since the authority counted it, and so does what was put aside. A refill gives an
  // empty quota.
  std::expected<std::optional<leaseSpent>, refusal> settle(const leaseAsk& ask, leaseAnswer answer,
                                                           wallClock::time_point now, bool wanted);

  // A served request that was not answered after all: its units go back into the lease, or to
  // the authority when the lease has gone.
  void refund(const leaseCharge& charge, wallClock::time_point now);

  // Refills for keys held below their low-water mark (half of what is wanted), one under way per
  // key at most.
  std::vector<leaseAsk> refills(wallClock::time_point now, steadyClock::time_point deadline);

  // Gives back the leases of keys unused for kLeaseIdle, and voids those of a minute or day
  // that is over.
  void idle(wallClock::time_point now);
  // Gives back everything: the process drains. Takes that answer later are given back at once.
  void drain();

  // What to send to the authority's giveBack, taken out of the book.
  std::vector<leaseReturn> returns();

  leaseHolding holding(const std::string& key) const;
  std::uint64_t holder() const { return holder_; }

 private:
  struct keyLease {
    limitSettings limits{};
    calendarDay day{};
    std::int64_t dayNumber = -1;  // -1: no lease of the day
    std::int64_t addresses = 0;   // held, unspent
    std::int64_t used = 0;        // the day's count as last learnt, less what was given back
    wallClock::time_point windowStart{}, windowEnd{};
    std::int64_t requests = 0;
    std::int64_t windowUsed = 0;
    // Sizing: what was spent since the last grant, and when that was.
    std::int64_t spentAddresses = 0, spentRequests = 0;
    wallClock::time_point lastGrant{}, lastUse{};
    wallClock::time_point starvedAt{};                         // when a refill last got nothing
    std::int64_t reservedAddresses = 0, reservedRequests = 0;  // of this day and minute
    int asking = 0;                                            // takes under way
    bool refilling = false;
  };

  void giveBackAll(const std::string& key, keyLease& l, bool release);
  void voidExpired(keyLease& l, wallClock::time_point now) const;
  bool covers(const keyLease& l, std::int64_t addresses, wallClock::time_point now) const;
  leaseSpent take(const std::string& key, keyLease& l, std::int64_t addresses,
                  wallClock::time_point now);
  struct absorbed {
    bool day = false, window = false;
  };
  absorbed absorb(keyLease& l, const leaseAsk& ask, const leaseGrant& g);
  void unreserve(keyLease& l, const leaseCharge& reserved);
  leaseSpent served(keyLease& l, const leaseAsk& ask, const leaseGrant& g, const leaseGrant& extra,
                    absorbed took, wallClock::time_point now);

  std::uint64_t holder_;
  bool drained_ = false;
  std::unordered_map<std::string, keyLease> keys_;
  std::vector<leaseReturn> out_;
};

}  // namespace orvale::server
