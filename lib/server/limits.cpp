#include "server/limits.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <system_error>

#include "base/text.h"

namespace orvale::server {
namespace {

// Whole seconds, rounded up, at least one: what Retry-After says.
std::int64_t retrySeconds(wallClock::duration wait) {
  return std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(wait).count(), 1);
}

// The state folder of the service, created when missing.
std::expected<std::string, Error> stateFolder(const cli::getenvFunc& getenv) {
  std::string dir = getenv("STATE_DIRECTORY");
  // systemd lists several folders separated by ":" when the unit names several.
  dir = dir.substr(0, dir.find(':'));
  if (dir.empty()) {
    const std::string xdg = getenv("XDG_STATE_HOME");
    const std::string home = getenv("HOME");
    if (!xdg.empty()) {
      dir = xdg + "/orvale-server";
    } else if (!home.empty()) {
      dir = home + "/.local/state/orvale-server";
    } else {
      return std::unexpected(
          Error("无法确定状态目录（STATE_DIRECTORY、XDG_STATE_HOME 和 HOME 都未设置），请用 "
                "--state 指定"));
    }
  }
  std::error_code ec;
  // A folder made here is the service's alone, as systemd makes StateDirectory=.
  if (std::filesystem::create_directories(dir, ec) && !ec) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) {
    return std::unexpected(Error("无法创建状态目录 " + dir + ": " + ec.message(), ec));
  }
  return dir;
}

}  // namespace

keyQuota inMinute(keyQuota q, std::int64_t requests, std::chrono::milliseconds left) {
  q.minuteUsed = requests;
  q.minuteLeft = std::max(left, std::chrono::milliseconds(0));
  return q;
}

keyQuota quotaFor(const limitSettings& s, std::int64_t used, const calendarDay& today) {
  keyQuota q;
  q.dayEnd = today.end;
  q.DailyLimit = s.dailyLimit;
  q.Used = used;
  q.Remaining = s.dailyLimit > 0 ? std::max<std::int64_t>(s.dailyLimit - used, 0) : 0;
  q.ResetAt = today.resetAt;
  q.RateLimit = s.rateLimit;
  return q;
}

refusal rateRefusal(const limitSettings& s, std::int64_t used, const calendarDay& today,
                    wallClock::duration untilNextWindow) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(untilNextWindow);
  return {refusal::kind::rateLimited, retrySeconds(untilNextWindow),
          inMinute(quotaFor(s, used, today), s.rateLimit, left), ""};
}

refusal quotaRefusal(const limitSettings& s, std::int64_t used, const calendarDay& today,
                     wallClock::time_point now) {
  return {refusal::kind::quotaExceeded, retrySeconds(today.end - now), quotaFor(s, used, today),
          ""};
}

void runBehindLoops() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_OTHER) return;
  param.sched_priority = 0;
  // A hint: where the system refuses it, the thread keeps the usual policy.
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

refusal storeUnavailable(std::string detail) {
  return {refusal::kind::unavailable, 1, {}, std::move(detail)};
}

void storeHealth::fault(std::string why) {
  std::lock_guard<std::mutex> lock(mutex_);
  why_ = std::move(why);
  faulty_.store(true, std::memory_order_relaxed);
}

void storeHealth::fine() {
  if (!faulty_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  why_.clear();
  faulty_.store(false, std::memory_order_relaxed);
}

std::string storeHealth::why() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return why_;
}

memoryStore::memoryStore(dayZoneChoice zone) {
  if (!zone.zone.empty()) calendar_.setZone(std::move(zone.zone));
}

std::expected<std::pair<std::int64_t, std::chrono::milliseconds>, refusal> memoryStore::admit(
    const std::string& key, const limitSettings& limits, wallClock::time_point now) {
  if (limits.rateLimit <= 0) return std::pair{std::int64_t{0}, std::chrono::milliseconds(0)};
  std::lock_guard<std::mutex> lock(mutex_);
  account& a = accounts_[key];
  // A fixed one-minute window opened by the first request after the previous one ran out.
  if (now - a.windowStart >= std::chrono::minutes(1) || now < a.windowStart) {
    a.windowStart = now;
    a.inWindow = 0;
  }
  if (a.inWindow >= limits.rateLimit) {
    const calendarDay today = calendar_.at(now);
    const std::int64_t used = a.day == today.number ? a.used : 0;
    return std::unexpected(
        rateRefusal(limits, used, today, a.windowStart + std::chrono::minutes(1) - now));
  }
  ++a.inWindow;
  return std::pair{a.inWindow, std::chrono::duration_cast<std::chrono::milliseconds>(
                                   a.windowStart + std::chrono::minutes(1) - now)};
}

std::expected<keyQuota, refusal> memoryStore::charge(const std::string& key, std::int64_t addresses,
                                                     const limitSettings& limits,
                                                     wallClock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const calendarDay today = calendar_.at(now);
  account& a = accounts_[key];
  // A charge from just before midnight that gets here after one from just after it counts
  // towards the later day rather than wipe that day's count.
  if (today.number > a.day) {
    a.day = today.number;
    a.used = 0;
  }
  if (limits.dailyLimit > 0 && a.used + addresses > limits.dailyLimit) {
    return std::unexpected(quotaRefusal(limits, a.used, today, now));
  }
  a.used += addresses;
  return quotaFor(limits, a.used, today);
}

quotaResult quotaStore::check(quotaCall call) {
  std::promise<quotaResult> answer;
  auto future = answer.get_future();
  submit(std::move(call), [&answer](quotaResult r) { answer.set_value(std::move(r)); });
  return future.get();
}

void memoryStore::submit(quotaCall call, quotaDone done) {
  if (call.peek) return done(peek(call.key, call.limits, call.now));
  const auto admitted = admit(call.key, call.limits, call.now);
  if (!admitted) return done(std::unexpected(admitted.error()));
  const auto [requests, left] = *admitted;
  auto charged = charge(call.key, call.addresses, call.limits, call.now);
  if (charged) return done(inMinute(*charged, requests, left));
  refusal why = std::move(charged.error());
  why.quota = inMinute(why.quota, requests, left);
  done(std::unexpected(std::move(why)));
}

void memoryStore::refund(const quotaCall& call) {
  if (call.peek || call.addresses <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = accounts_.find(call.key);
  if (found == accounts_.end() || found->second.day != calendar_.at(call.now).number) return;
  found->second.used = std::max<std::int64_t>(found->second.used - call.addresses, 0);
}

std::expected<keyQuota, refusal> memoryStore::peek(const std::string& key,
                                                   const limitSettings& limits,
                                                   wallClock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  const calendarDay today = calendar_.at(now);
  const auto found = accounts_.find(key);
  const bool counted = found != accounts_.end() && found->second.day == today.number;
  keyQuota q = quotaFor(limits, counted ? found->second.used : 0, today);
  if (found == accounts_.end()) return q;
  const auto left = found->second.windowStart + std::chrono::minutes(1) - now;
  if (left <= wallClock::duration::zero() || left > std::chrono::minutes(1)) return q;
  return inMinute(q, found->second.inWindow,
                  std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

std::expected<std::unique_ptr<quotaStore>, Error> openQuotaStore(std::string_view where,
                                                                 const cli::getenvFunc& getenv,
                                                                 std::size_t connections,
                                                                 dayZoneChoice zone,
                                                                 storeAccess access) {
  if (zone.zone.empty()) {
    const std::string machine = machineZone(getenv);
    auto canonical = canonicalZone(machine);
    if (!canonical) {
      return std::unexpected(Error::wrap("无法按本机时区结束一天（TZ 或 /etc/localtime 给出 " +
                                             cli::quote(machine) + "），请用 --day-zone 指定: ",
                                         canonical.error()));
    }
    zone = {*canonical, false};
  }
  if (where == "memory") return std::make_unique<memoryStore>(zone);
  if (where.starts_with("redis://")) {
    return openRedisStore(std::string(where), getenv, connections, zone, access);
  }
  if (where.starts_with("sqlite:")) {
    const std::string path(where.substr(7));
    if (path.empty()) return std::unexpected(Error("--state sqlite: 需要一个文件路径"));
    return openSQLiteStore(path, zone, access);
  }
  if (!where.empty()) {
    // A value with an "@" may be an address with a password in another spelling
    // ("rediss://", "Redis://"): it is not echoed.
    const std::string accepted = "--state 只接受 memory、sqlite:路径 或 redis://主机:端口[/库]";
    if (where.find('@') != std::string_view::npos) {
      return std::unexpected(Error(accepted + "；收到的值含有 @，可能带有密码，不予显示"));
    }
    return std::unexpected(Error(accepted + "，收到 \"" + std::string(where) + "\""));
  }
  auto dir = stateFolder(getenv);
  if (!dir) return std::unexpected(dir.error());
  return openSQLiteStore(*dir + "/quota.db", zone);
}

}  // namespace orvale::server
