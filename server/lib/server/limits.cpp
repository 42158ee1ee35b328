/*
 * Counts requests and addresses per key in one map under one mutex. admit guards the request rate
 * and charge the daily allowance, each with its own counters in the account. No timer resets them:
 * a stale window or day is noticed by the next call that counts against it.
 */
#include "server/limits.h"

#include <algorithm>
#include <ctime>

namespace orvale::server {
namespace {

std::tm localTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// The local calendar day as a number that changes exactly at local midnight.
std::int64_t localDay(std::chrono::system_clock::time_point t) {
  const std::tm tm = localTime(t);
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0. The local date is then numbered as if it were
  // UTC, so a 23- or 25-hour day still advances the number by one: 2025-01-01 gives 20089.
  const year_month_day ymd{year(tm.tm_year + 1900), month(unsigned(tm.tm_mon + 1)),
                           day(unsigned(tm.tm_mday))};
  return sys_days(ymd).time_since_epoch().count();
}

std::time_t midnightAfter(std::chrono::system_clock::time_point now) {
  std::tm tm = localTime(now);
  // May pass the end of the month; mktime normalizes it, so 32 January becomes 1 February.
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;  // let mktime decide, the day may cross a daylight-saving change
  return std::mktime(&tm);
}

}  // namespace

std::string nextLocalMidnight(std::chrono::system_clock::time_point now) {
  const std::time_t t = midnightAfter(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string(buf, n);
}

Limiter::Limiter(limitSettings settings) : settings_(settings) {}

std::expected<void, refusal> Limiter::admit(const std::string& key, clock::time_point now) {
  if (settings_.rateLimit <= 0) return {};
  std::lock_guard<std::mutex> lock(mutex_);
  // A new account has its window start at the epoch, so its first request opens a fresh window. A
  // clock set back before the window start opens one too.
  account& a = accounts_[key];
  // A fixed one-minute window opened by the first request after the previous one ran out.
  if (now - a.windowStart >= std::chrono::minutes(1) || now < a.windowStart) {
    a.windowStart = now;
    a.inWindow = 0;
  }
  if (a.inWindow >= settings_.rateLimit) {
    const auto left = a.windowStart + std::chrono::minutes(1) - now;
    // Rounded up so that a retry does not come early: 29.5 seconds left gives 30.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return std::unexpected(
        refusal{refusal::kind::rateLimited, std::max<std::int64_t>(seconds, 1), quotaOf(a, now)});
  }
  ++a.inWindow;
  return {};
}

std::expected<cli::Quota, refusal> Limiter::charge(const std::string& key, std::int64_t addresses,
                                                   clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  account& a = accounts_[key];
  // Tested with != so that a new account (day -1) and a clock set back also start from zero.
  if (const auto today = localDay(now); today != a.day) {
    a.day = today;
    a.used = 0;
  }
  // With a limit of 10000 and 9990 used, 10 addresses fit, while 11 are refused and used stays
  // 9990.
  if (settings_.dailyLimit > 0 && a.used + addresses > settings_.dailyLimit) {
    const auto left = clock::from_time_t(midnightAfter(now)) - now;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
    return std::unexpected(
        refusal{refusal::kind::quotaExceeded, std::max<std::int64_t>(seconds, 1), quotaOf(a, now)});
  }
  a.used += addresses;
  return quotaOf(a, now);
}

cli::Quota Limiter::peek(const std::string& key, clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = accounts_.find(key);
  // Uses find rather than operator[], so asking about an unknown key creates no account.
  return quotaOf(found == accounts_.end() ? account{} : found->second, now);
}

// Called with mutex_ held; it must not lock again, as std::mutex is not recursive.
cli::Quota Limiter::quotaOf(const account& a, clock::time_point now) const {
  cli::Quota q;
  q.DailyLimit = settings_.dailyLimit;
  // The account may still hold an earlier day's count, which is reported as 0 but left for charge
  // to reset.
  q.Used = a.day == localDay(now) ? a.used : 0;
  q.Remaining =
      settings_.dailyLimit > 0 ? std::max<std::int64_t>(settings_.dailyLimit - q.Used, 0) : 0;
  q.ResetAt = nextLocalMidnight(now);
  q.RateLimit = settings_.rateLimit;
  return q;
}

}  // namespace orvale::server
