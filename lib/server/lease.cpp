#include "server/lease.h"

#include <algorithm>
#include <utility>

namespace orvale::server {
namespace {

constexpr auto kMinute = std::chrono::minutes(1);

bool samePlan(const limitSettings& a, const limitSettings& b) {
  return a.dailyLimit == b.dailyLimit && a.rateLimit == b.rateLimit;
}

bool rated(const limitSettings& s) { return s.rateLimit > 0; }

std::chrono::milliseconds until(wallClock::time_point end, wallClock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
}

}  // namespace

std::int64_t leaseShare(std::int64_t left, std::size_t holders, std::int64_t want) {
  if (want <= 0 || left <= 0) return 0;
  const auto h = static_cast<std::int64_t>(std::max<std::size_t>(holders, 1));
  return std::min(want, left / (2 * h));
}

std::int64_t leaseWant(std::int64_t spent, std::chrono::milliseconds elapsed) {
  // A burst measured over a few milliseconds would ask for a day's worth: the rate is taken over
  // at least a tenth of a second.
  const auto over = std::max<std::int64_t>(elapsed.count(), 100);
  const std::int64_t perSpan = std::max<std::int64_t>(spent, 0) * kLeaseSpan.count();
  return std::clamp<std::int64_t>((perSpan + over - 1) / over, 1, kMaxLease);
}

void leaseCounts::roll(account& a, const calendarDay& today, wallClock::time_point now) {
  // A take from just before midnight that arrives after one from just after it counts towards
  // the later day rather than wipe that day's count.
  if (today.number > a.day) {
    a.day = today.number;
    a.used = 0;
    a.holders.clear();
  }
  // A take that was slow to arrive, from before the window opened, counts in it: opening the
  // window again would forget what it counted. Only a clock set back further starts anew.
  if (now - a.windowStart >= kMinute || now < a.windowStart - kMinute) {
    a.windowStart = now;
    a.inWindow = 0;
  }
}

leaseAnswer leaseCounts::take(const leaseAsk& ask, const calendarDay& today) {
  account& a = accounts_[ask.key];
  roll(a, today, ask.now);
  const limitSettings& s = ask.limits;
  if (rated(s) && a.inWindow + ask.needRequests > s.rateLimit) {
    return std::unexpected(rateRefusal(s, a.used, today, a.windowStart + kMinute - ask.now));
  }
  if (s.dailyLimit > 0 && a.used + ask.needAddresses > s.dailyLimit) {
    return std::unexpected(quotaRefusal(s, a.used, today, ask.now));
  }
  a.holders.insert(ask.holder);
  const std::size_t holders = a.holders.size();
  leaseGrant g;
  g.addresses = ask.needAddresses +
                (s.dailyLimit > 0 ? leaseShare(s.dailyLimit - a.used - ask.needAddresses, holders,
                                               ask.wantAddresses)
                                  : std::clamp<std::int64_t>(ask.wantAddresses, 0, kMaxLease));
  if (rated(s)) {
    g.requests = ask.needRequests +
                 leaseShare(s.rateLimit - a.inWindow - ask.needRequests, holders, ask.wantRequests);
    a.inWindow += g.requests;
  }
  a.used += g.addresses;
  g.day = today;
  g.used = a.used;
  g.windowStart = a.windowStart;
  g.windowEnd = a.windowStart + kMinute;
  g.windowUsed = a.inWindow;
  return g;
}

void leaseCounts::giveBack(const leaseReturn& back) {
  const auto found = accounts_.find(back.key);
  if (found == accounts_.end()) return;
  account& a = found->second;
  if (a.day == back.day) a.used -= std::clamp<std::int64_t>(back.addresses, 0, a.used);
  if (a.windowStart == back.windowStart) {
    a.inWindow -= std::clamp<std::int64_t>(back.requests, 0, a.inWindow);
  }
  if (back.release) a.holders.erase(back.holder);
}

std::int64_t leaseCounts::used(const std::string& key, std::int64_t day) const {
  const auto found = accounts_.find(key);
  return found != accounts_.end() && found->second.day == day ? found->second.used : 0;
}

std::int64_t leaseCounts::windowUsed(const std::string& key,
                                     wallClock::time_point windowStart) const {
  const auto found = accounts_.find(key);
  return found != accounts_.end() && found->second.windowStart == windowStart
             ? found->second.inWindow
             : 0;
}

std::size_t leaseCounts::holders(const std::string& key) const {
  const auto found = accounts_.find(key);
  return found == accounts_.end() ? 0 : found->second.holders.size();
}

wallClock::time_point leaseCounts::windowStart(const std::string& key) const {
  const auto found = accounts_.find(key);
  return found == accounts_.end() ? wallClock::time_point{} : found->second.windowStart;
}

memoryAuthority::memoryAuthority(dayZoneChoice zone) {
  if (!zone.zone.empty()) calendar_.setZone(std::move(zone.zone));
}

void memoryAuthority::take(const leaseAsk& ask, const leaseDone& done) {
  leaseAnswer answer;
  {
    const calendarDay today = calendar_.at(ask.now);
    std::lock_guard<std::mutex> lock(mutex_);
    answer = counts_.take(ask, today);
  }
  done(std::move(answer));
}

void memoryAuthority::giveBack(const leaseReturn& back) {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.giveBack(back);
}

std::int64_t memoryAuthority::used(const std::string& key, wallClock::time_point now) const {
  const std::int64_t day = calendar_.at(now).number;
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_.used(key, day);
}

void leaseBook::voidExpired(keyLease& l, wallClock::time_point now) const {
  // The authority has moved on to another day or minute, or will at its next take: what is held
  // of the old one counts for nothing there, so it is dropped here, not given back.
  if (l.dayNumber >= 0 && (now >= l.day.end || now < l.day.start)) {
    l.dayNumber = -1;
    l.addresses = l.reservedAddresses = 0;
    l.used = 0;
  }
  if (l.windowEnd != wallClock::time_point{} && (now >= l.windowEnd || now < l.windowStart)) {
    l.windowStart = l.windowEnd = {};
    l.requests = l.reservedRequests = 0;
    l.windowUsed = 0;
  }
}

bool leaseBook::covers(const keyLease& l, std::int64_t addresses, wallClock::time_point now) const {
  if (l.dayNumber < 0 || l.addresses < addresses) return false;
  return !rated(l.limits) || (l.requests >= 1 && now < l.windowEnd);
}

leaseSpent leaseBook::take(const std::string& key, keyLease& l, std::int64_t addresses,
                           wallClock::time_point now) {
  const std::int64_t requests = rated(l.limits) ? 1 : 0;
  l.addresses -= addresses;
  l.requests -= requests;
  l.spentAddresses += addresses;
  l.spentRequests += requests;
  l.lastUse = now;
  leaseSpent s;
  s.quota = quotaFor(l.limits, l.used - l.addresses, l.day);
  if (requests > 0) {
    s.quota = inMinute(s.quota, l.windowUsed - l.requests, until(l.windowEnd, now));
  }
  s.charge = {key, l.dayNumber, addresses, l.windowStart, requests};
  return s;
}

void leaseBook::giveBackAll(const std::string& key, keyLease& l, bool release) {
  if (l.addresses > 0 || l.requests > 0 || release) {
    out_.push_back({key, holder_, l.dayNumber, l.addresses, l.windowStart, l.requests, release});
  }
  l.used -= l.addresses;
  l.windowUsed -= l.requests;
  l.addresses = 0;
  l.requests = 0;
}

std::optional<leaseSpent> leaseBook::spend(const std::string& key, const limitSettings& limits,
                                           std::int64_t addresses, wallClock::time_point now) {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return std::nullopt;
  keyLease& l = found->second;
  if (!samePlan(l.limits, limits)) {
    // Blocks taken under the old plan may not fit the new one: they go back, and the next take
    // is cut to the new plan.
    giveBackAll(key, l, false);
    l.limits = limits;
  }
  voidExpired(l, now);
  if (!covers(l, addresses, now)) return std::nullopt;
  return take(key, l, addresses, now);
}

leaseAsk leaseBook::askFor(const std::string& key, const limitSettings& limits,
                           std::int64_t addresses, wallClock::time_point now,
                           steadyClock::time_point deadline) {
  const bool known = keys_.contains(key);
  keyLease& l = keys_[key];
  if (!known) {
    l.limits = limits;
  } else if (!samePlan(l.limits, limits)) {
    giveBackAll(key, l, false);
    l.limits = limits;
  }
  voidExpired(l, now);
  leaseCharge r{key, l.dayNumber, 0, l.windowStart, 0};
  if (l.dayNumber >= 0) r.addresses = std::min(l.addresses, addresses);
  if (rated(limits) && l.requests > 0) r.requests = 1;
  l.addresses -= r.addresses;
  l.reservedAddresses += r.addresses;
  l.requests -= r.requests;
  l.reservedRequests += r.requests;
  leaseAsk ask{key,
               holder_,
               limits,
               now,
               deadline,
               addresses - r.addresses,
               (rated(limits) ? 1 : 0) - r.requests,
               0,
               0,
               r};
  if (!l.refilling && !drained_) {
    const bool history = l.lastGrant != wallClock::time_point{};
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - l.lastGrant);
    ask.wantAddresses = history ? leaseWant(l.spentAddresses + addresses, elapsed) : kFirstLease;
    ask.wantRequests =
        !rated(limits) ? 0 : (history ? leaseWant(l.spentRequests + 1, elapsed) : kFirstLease);
    l.refilling = true;
  }
  ++l.asking;
  l.lastUse = now;
  return ask;
}

leaseBook::absorbed leaseBook::absorb(keyLease& l, const leaseAsk& ask, const leaseGrant& g) {
  // A grant of a day or minute older than the one held is void at the authority already.
  absorbed took;
  if (g.day.number >= l.dayNumber) {
    if (g.day.number != l.dayNumber) {
      l.day = g.day;
      l.dayNumber = g.day.number;
      l.addresses = 0;
    }
    l.addresses += g.addresses;
    l.used = g.used;
    took.day = true;
  }
  if (rated(ask.limits) && g.windowStart >= l.windowStart) {
    if (g.windowStart != l.windowStart) {
      l.requests = 0;
      l.windowStart = g.windowStart;
      l.windowEnd = g.windowEnd;
    }
    l.requests += g.requests;
    l.windowUsed = g.windowUsed;
    took.window = true;
  }
  if (ask.wantAddresses > 0 || ask.wantRequests > 0) {
    l.lastGrant = ask.now;
    l.spentAddresses = l.spentRequests = 0;
  }
  return took;
}

void leaseBook::unreserve(keyLease& l, const leaseCharge& r) {
  if (r.day == l.dayNumber) {
    l.reservedAddresses = std::max<std::int64_t>(l.reservedAddresses - r.addresses, 0);
  }
  if (r.windowStart == l.windowStart) {
    l.reservedRequests = std::max<std::int64_t>(l.reservedRequests - r.requests, 0);
  }
}

leaseSpent leaseBook::served(keyLease& l, const leaseAsk& ask, const leaseGrant& g,
                             const leaseGrant& extra, absorbed took, wallClock::time_point now) {
  // The grant's counts include every block out, this book's too: what it still holds is not
  // used, what it put aside for this request is.
  const std::int64_t heldA = took.day ? l.addresses : extra.addresses;
  const std::int64_t heldR = took.window ? l.requests : extra.requests;
  const leaseCharge& r = ask.reserved;
  const std::int64_t requests = ask.needRequests + r.requests;
  leaseSpent s;
  s.quota = quotaFor(ask.limits, g.used - heldA, g.day);
  if (requests > 0) s.quota = inMinute(s.quota, g.windowUsed - heldR, until(g.windowEnd, now));
  s.charge = {ask.key, g.day.number, ask.needAddresses + r.addresses, g.windowStart, requests};
  l.spentAddresses += s.charge.addresses;
  l.spentRequests += requests;
  l.lastUse = now;
  return s;
}

std::expected<std::optional<leaseSpent>, refusal> leaseBook::settle(const leaseAsk& ask,
                                                                    leaseAnswer answer,
                                                                    wallClock::time_point now,
                                                                    bool wanted) {
  keyLease& l = keys_.try_emplace(ask.key, keyLease{.limits = ask.limits}).first->second;
  l.asking = std::max(l.asking - 1, 0);
  const bool refill = ask.wantAddresses > 0 || ask.wantRequests > 0;
  if (refill) l.refilling = false;
  voidExpired(l, now);
  const leaseCharge& r = ask.reserved;
  unreserve(l, r);
  std::expected<std::optional<leaseSpent>, refusal> result;
  if (!answer) {
    refund(r, now);
    result = std::unexpected(std::move(answer.error()));
  } else {
    const leaseGrant& g = *answer;
    // What was put aside counts for the grant's day and minute only if it is of them (it is,
    // but for a clock that moved between the two).
    const bool samePeriods = (r.addresses == 0 || r.day == g.day.number) &&
                             (r.requests == 0 || r.windowStart == g.windowStart);
    const bool waiting = ask.needAddresses + ask.needRequests + r.addresses + r.requests > 0;
    const bool serve = wanted && waiting && samePeriods;
    // What goes into the lease: the need too when its request is not served, since the
    // authority counted it.
    leaseGrant extra = g;
    if (serve) {
      extra.addresses -= ask.needAddresses;
      extra.requests -= ask.needRequests;
    }
    if (refill && extra.addresses == 0 && extra.requests == 0) l.starvedAt = now;
    absorbed took;
    if (samePlan(l.limits, ask.limits)) {
      took = absorb(l, ask, extra);
    } else {
      // Taken under a plan that has changed since: back it goes, as spend() gives back the
      // rest; the counts it brought are still the latest known.
      out_.push_back(
          {ask.key, holder_, g.day.number, extra.addresses, g.windowStart, extra.requests, false});
      if (g.day.number == l.dayNumber) l.used = g.used - extra.addresses;
      if (g.windowStart == l.windowStart) l.windowUsed = g.windowUsed - extra.requests;
    }
    if (serve) {
      result = served(l, ask, g, extra, took, now);
    } else {
      refund(r, now);
      if (wanted && waiting) {
        result = std::unexpected(
            storeUnavailable("the day or minute changed while the lease was asked for"));
      }
    }
  }
  if (drained_) giveBackAll(ask.key, l, true);
  const bool empty = l.asking == 0 && l.addresses == 0 && l.requests == 0 && l.dayNumber < 0;
  if (l.asking == 0 && (drained_ || empty)) keys_.erase(ask.key);
  return result;
}

void leaseBook::refund(const leaseCharge& charge, wallClock::time_point now) {
  leaseReturn back{charge.key, holder_, charge.day, 0, charge.windowStart, 0, false};
  const auto found = keys_.find(charge.key);
  keyLease* l = found == keys_.end() || drained_ ? nullptr : &found->second;
  if (l) voidExpired(*l, now);
  if (l && l->dayNumber == charge.day) {
    l->addresses += charge.addresses;
  } else {
    back.addresses = charge.addresses;
  }
  if (l && charge.requests > 0 && l->windowStart == charge.windowStart) {
    l->requests += charge.requests;
  } else {
    back.requests = charge.requests;
  }
  if (back.addresses > 0 || back.requests > 0) out_.push_back(std::move(back));
}

std::vector<leaseAsk> leaseBook::refills(wallClock::time_point now,
                                         steadyClock::time_point deadline) {
  std::vector<leaseAsk> asks;
  if (drained_) return asks;
  for (auto& [key, l] : keys_) {
    voidExpired(l, now);
    // Only keys in use, and not again soon after a refill that got nothing: near the end of an
    // allowance each request is counted by itself, without a refill beside it.
    if (l.refilling || now - l.lastUse >= kLeaseIdle || now - l.starvedAt < kLeaseIdle) continue;
    const bool history = l.lastGrant != wallClock::time_point{};
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - l.lastGrant);
    const std::int64_t wantA = history ? leaseWant(l.spentAddresses, elapsed) : kFirstLease;
    const std::int64_t wantR = history ? leaseWant(l.spentRequests, elapsed) : kFirstLease;
    const bool lowA = l.dayNumber < 0 || l.addresses * 2 < wantA;
    const bool lowR = rated(l.limits) && l.requests * 2 < wantR;
    if (!lowA && !lowR) continue;
    leaseAsk ask{key, holder_, l.limits, now, deadline, 0, 0, 0, 0, {}};
    ask.wantAddresses = std::max<std::int64_t>(wantA - l.addresses, lowA ? 1 : 0);
    ask.wantRequests = rated(l.limits) ? std::max<std::int64_t>(wantR - l.requests, lowR) : 0;
    l.refilling = true;
    ++l.asking;
    asks.push_back(std::move(ask));
  }
  return asks;
}

void leaseBook::idle(wallClock::time_point now) {
  for (auto it = keys_.begin(); it != keys_.end();) {
    keyLease& l = it->second;
    voidExpired(l, now);
    if (l.asking == 0 && now - l.lastUse >= kLeaseIdle) {
      giveBackAll(it->first, l, true);
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

void leaseBook::drain() {
  drained_ = true;
  for (auto it = keys_.begin(); it != keys_.end();) {
    giveBackAll(it->first, it->second, true);
    it = it->second.asking == 0 ? keys_.erase(it) : std::next(it);
  }
}

std::vector<leaseReturn> leaseBook::returns() { return std::exchange(out_, {}); }

leaseHolding leaseBook::holding(const std::string& key) const {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return {};
  const keyLease& l = found->second;
  return {l.dayNumber, l.addresses + l.reservedAddresses, l.windowStart,
          l.requests + l.reservedRequests};
}

}  // namespace orvale::server
