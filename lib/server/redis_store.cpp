// The Redis quota store: replicas behind a load balancer share one allowance per key.
//
// Each request is a call in a Lua script, atomic, one round trip: it counts the request in the
// current minute's counter unless the minute is spent, then adds the addresses to today's counter
// unless they would pass the allowance. Counters expire with their window (the minute, or the
// local midnight plus a margin). Replicas must share one time zone, as they share the day. The
// calls that reach the I/O thread together go in one script (up to kBatch), one after the other
// as if sent one by one, so that Redis runs one script, not one per request, under load.
//
// Each call is given the deadline of its request in Redis's own clock, which the script compares
// with TIME: a call that runs late, because Redis stalled or the network held it, changes
// nothing. The service answers such a request 503 on its own at the deadline plus kQuotaGrace.
// The deadline is carried over from this machine's monotonic clock, so a step of its wall clock
// (NTP, a resumed VM) moves no deadline; Redis's clock is read again on every connection every
// kClockCheck, and at once when Redis calls a call late that was not: a step of Redis's clock
// either way is caught up within a second. A wall clock further from Redis's than kMaxClockSkew
// makes the store unready, since the replica would count days and minutes apart from the others.
// Today's counter is given its life as a length (EXPIRE), not an instant: a clock behind Redis's
// cannot give it an end that Redis has already passed.
//
// Readiness follows what calls get: an error answer of any kind (out of memory, an ACL that
// forbids the script, a busy script) makes the store unready until a call succeeds; while no
// calls come, a probe made like one (the script, writing) is sent every kProbeEvery.
//
// A thread of the store's own does all the Redis I/O, with hiredis's asynchronous interface on a
// few pipelined connections: event loops hand it calls and get the answers back on their own
// thread; they never wait for Redis. The script is called by its SHA1 and sent in full once
// Redis says it does not know it (after a restart or SCRIPT FLUSH). When Redis cannot be reached
// the store refuses at once (the service answers 503), never lets a request through unmetered,
// and connects again with a growing pause (kRetryFirst to kRetryLast). A connection with a call
// unanswered past its deadline and grace counts as stalled: it gets no new calls until Redis
// answers again, and every idle connection is then asked a PING, which stalls it too if Redis
// itself has stopped: the store says it is not ready as soon as Redis stops answering, however
// many connections it has. Calls out at once are bounded (kMaxPending); past that they are
// refused.
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/uri.h"
#include "server/limits.h"

namespace orvale::server {
namespace {

constexpr std::string_view kPasswordVariable = "ORVALE_SERVER_REDIS_PASSWORD";
constexpr std::string_view kPrefix = "orvale:";
// The start-up check connects and asks with these bounds; it runs before any event loop.
constexpr timeval kConnectTimeout{0, 500'000};
constexpr timeval kCommandTimeout{0, 500'000};
// Calls handed to Redis and not yet answered, over all connections; more are refused at once.
constexpr std::size_t kMaxPending = 4096;
// Calls in one script at most.
constexpr std::size_t kBatch = 64;
// Pauses before connecting again after a connection was lost or could not be made.
constexpr std::chrono::milliseconds kRetryFirst{50};
constexpr std::chrono::milliseconds kRetryLast{2000};
// How often the I/O thread looks for calls past their deadline while some are out.
constexpr int kExpiryPollMillis = 10;
// How often each connection reads Redis's clock again.
constexpr std::chrono::seconds kClockCheck{1};
// How far this machine's wall clock may be from Redis's before the store says it is unready.
constexpr std::chrono::seconds kMaxClockSkew{2};
// How often a store whose calls last failed sends a probe while no call is out.
constexpr std::chrono::milliseconds kProbeEvery{250};

// One or more calls. KEYS[2i-1], KEYS[2i]: call i's minute counter and today's counter.
// ARGV[1]: milliseconds the minute's window lasts. Then six per call, from ARGV[2]: the deadline
// in Redis's clock (microseconds since the epoch); "1" for a peek; the addresses to charge; how
// long today's counter may live once made (seconds); the key's rate limit and its allowance,
// each 0 = unlimited.
// Gives three numbers per call: -1, 0, 0 past the deadline (nothing changed); 1, used after, the
// minute's requests when served or peeked; 0, used, milliseconds left in the minute when over
// the rate (nothing changed); 2, used, the minute's requests when over the allowance (the
// request still counts towards the rate, nothing is charged). The minute's requests are 0
// without a rate.
// A counter is counted up first and taken back down when that went too far: the common case,
// served, is one command per counter. A counter gets its expiry when this count created it
// (refunds set it too), so the day's counter is not given it on every charge. A counter that
// several calls of the script share (one busy key) is changed by its first call, then kept in
// the script, and what the later calls add goes in with one command at the end.
constexpr std::string_view kScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local out = {}
local seen = {}
local function used_today(day)
  local c = seen[day]
  if c then return c.value end
  return tonumber(redis.call('GET', day) or '0')
end
for i = 1, #KEYS / 2 do
  local minute, day, a = KEYS[2 * i - 1], KEYS[2 * i], 6 * i - 4
  local rate, limit = tonumber(ARGV[a + 4]), tonumber(ARGV[a + 5])
  local status, used, left = 1, 0, 0
  if now > tonumber(ARGV[a]) then
    status = -1
  elseif ARGV[a + 1] == '1' then
    used = used_today(day)
    if rate > 0 then left = tonumber(redis.call('GET', minute) or '0') end
  else
    if rate > 0 then
      local c = seen[minute]
      if c == nil then
        local n = redis.call('INCR', minute)
        if n == 1 then
          redis.call('PEXPIRE', minute, ARGV[1])
        elseif n > rate then
          n = redis.call('DECR', minute)
          status = 0
        end
        seen[minute] = {value = n, add = 0}
      elseif c.value < rate then
        c.value, c.add = c.value + 1, c.add + 1
      else
        status = 0
      end
      if status == 0 then
        left = redis.call('PTTL', minute)
        used = used_today(day)
      end
    end
    if status == 1 then
      local n = tonumber(ARGV[a + 2])
      local c = seen[day]
      if c == nil then
        used = redis.call('INCRBY', day, n)
        if used == n then
          redis.call('EXPIRE', day, ARGV[a + 3])
        end
        if limit > 0 and used > limit then
          used = redis.call('DECRBY', day, n)
          status = 2
        end
        seen[day] = {value = used, add = 0}
      elseif limit > 0 and c.value + n > limit then
        used, status = c.value, 2
      else
        c.value, c.add = c.value + n, c.add + n
        used = c.value
      end
    end
  end
  local m = seen[minute]
  if status >= 1 and rate > 0 and m then left = m.value end
  out[3 * i - 2], out[3 * i - 1], out[3 * i] = status, used, left
end
for key, c in pairs(seen) do
  if c.add > 0 then
    redis.call('INCRBY', key, c.add)
  end
end
return out
)lua";

// A refund: KEYS[1] the day's counter, ARGV[1] the addresses to give back.
constexpr std::string_view kRefundScript = R"lua(
local used = tonumber(redis.call('GET', KEYS[1]) or '0')
if used > 0 then
  redis.call('DECRBY', KEYS[1], math.min(used, tonumber(ARGV[1])))
end
)lua";

std::string sha1Hex(std::string_view text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::int64_t epochMicros(wallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

struct redisTarget {
  std::string host;
  int port = 6379;
  int db = 0;
};

std::expected<redisTarget, Error> parseRedisURL(std::string_view url) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected(Error("--state \"" + std::string(url) + "\" 无效: " + std::string(why)));
  };
  std::string_view rest = url.substr(std::string_view("redis://").size());
  // Anywhere, not only before the first "/": a password may hold one.
  if (rest.find('@') != std::string_view::npos) {
    // Not echoed: what stands before the "@" is a secret.
    return std::unexpected(
        Error("--state 的 Redis 地址含有用户名或密码；密码不能写在命令行上，请用环境变量 "
              "ORVALE_SERVER_REDIS_PASSWORD"));
  }
  redisTarget t;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    // Digits only: from_chars would take "-0" as database 0.
    const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), t.db);
    if (db.empty() || !std::ranges::all_of(db, cli::isAsciiDigit) || ec != std::errc() ||
        end != db.data() + db.size()) {
      return bad("库号应为非负整数");
    }
    rest = rest.substr(0, slash);
  }
  const auto split = cli::splitHostPort(rest);
  if (!split && split.error() == cli::hostPortFault::noClosingBracket) {
    return bad("IPv6 地址缺少 ]");
  }
  // An address holds no "]": one inside the brackets is text after the literal.
  if (!split || (split->bracketed && split->host.find(']') != std::string_view::npos)) {
    return bad("应为 redis://主机:端口[/库]");
  }
  t.host = split->host;
  const std::string_view port = split->port;
  if (t.host.empty()) return bad("缺少主机");
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (ec != std::errc() || end != port.data() + port.size() || t.port <= 0 || t.port > 65535) {
      return bad("端口无效");
    }
  }
  return t;
}

struct replyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using replyPtr = std::unique_ptr<redisReply, replyDeleter>;

struct contextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using contextPtr = std::unique_ptr<redisContext, contextDeleter>;

redisReply* callArgv(redisContext* c, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
}

// The value of a CONFIG GET answer ({name, value}), or nullopt when Redis would not say.
std::optional<std::string> configValue(redisContext* c, const std::string& name) {
  replyPtr r(callArgv(c, {"CONFIG", "GET", name}));
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
      r->element[1]->type != REDIS_REPLY_STRING) {
    return std::nullopt;
  }
  return std::string(r->element[1]->str, r->element[1]->len);
}

class redisStore : public quotaStore {
 public:
  redisStore(std::string url, redisTarget target, std::string password, std::size_t connections,
             dayZoneChoice zone, storeAccess access)
      : access_(access),
        url_(std::move(url)),
        target_(std::move(target)),
        password_(std::move(password)),
        zone_(std::move(zone)),
        sha_(sha1Hex(kScript)) {
    for (std::size_t i = 0; i < std::max<std::size_t>(connections, 1); ++i) {
      lanes_.push_back(std::make_unique<lane>());
      lanes_.back()->store = this;
    }
  }

  ~redisStore() override {
    if (io_.joinable()) {
      stopping_ = true;
      wakeIO();
      io_.join();
    }
    if (wake_ >= 0) ::close(wake_);
  }

  // Connects once at start, so that a wrong address or password is reported before serving;
  // loads the script and asks whether Redis keeps its data across a restart. Then starts the
  // I/O thread and waits (briefly) for its first connection.
  Status start() {
    std::string why;
    contextPtr ctx = connectSync(why);
    if (!ctx) return std::unexpected(Error("无法连接 Redis " + url_ + ": " + why));
    replyPtr loaded(callArgv(ctx.get(), {"SCRIPT", "LOAD", std::string(kScript)}));
    if (!loaded || loaded->type == REDIS_REPLY_ERROR) {
      return std::unexpected(Error("Redis " + url_ + " 无法加载脚本: " +
                                   (loaded ? std::string(loaded->str, loaded->len) : "no answer")));
    }
    if (auto agreed = agreeZone(ctx.get()); !agreed) return agreed;
    const auto aof = configValue(ctx.get(), "appendonly");
    const auto save = configValue(ctx.get(), "save");
    if (!aof || !save) {
      warning_ = "无法查询 Redis " + url_ +
                 " 是否持久化（CONFIG GET 不可用）；若未持久化，Redis 重启后当天的用量会清零";
    } else if (*aof != "yes" && save->empty()) {
      warning_ = "Redis " + url_ +
                 " 未开启持久化（appendonly no，save 为空）：Redis 重启后当天的用量会清零，"
                 "每个密钥当天的额度将重新计算；请开启 appendonly yes";
    }
    ctx.reset();
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return std::unexpected(Error(std::string("eventfd: ") + std::strerror(errno)));
    try {
      io_ = std::thread([this] { ioLoop(); });
    } catch (const std::system_error& e) {
      return std::unexpected(Error(std::string("无法创建 Redis I/O 线程: ") + e.what()));
    }
    std::unique_lock<std::mutex> lock(queueMutex_);
    firstUp_.wait_for(lock, std::chrono::seconds(2), [&] { return up_.load(); });
    return {};
  }

  void submit(quotaCall call, quotaDone done) override {
    if (!up_.load(std::memory_order_relaxed)) {
      return done(std::unexpected(storeUnavailable("redis " + url_ + ": not connected")));
    }
    if (pending_.fetch_add(1, std::memory_order_relaxed) >= kMaxPending) {
      pending_.fetch_sub(1, std::memory_order_relaxed);
      return done(std::unexpected(storeUnavailable("redis " + url_ + ": too many calls out")));
    }
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      first = queue_.empty();
      queue_.push_back(std::make_shared<outCall>(outCall{std::move(call), std::move(done)}));
    }
    if (first) wakeIO();
  }

  void refund(const quotaCall& call) override {
    if (call.peek || call.addresses <= 0) return;
    auto back = std::make_shared<outCall>(outCall{call, nullptr});
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      queue_.push_back(std::move(back));
    }
    wakeIO();
  }

  std::string unready() const override {
    if (!up_.load(std::memory_order_relaxed)) return "redis " + url_ + ": no connection answers";
    if (health_.faulty()) return health_.why();
    const std::int64_t skew = skewMicros_.load(std::memory_order_relaxed);
    if (std::abs(skew) > std::chrono::microseconds(kMaxClockSkew).count()) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "this machine's clock is %+.1f s from Redis's (at most %lld s allowed)",
                    -static_cast<double>(skew) / 1e6,
                    static_cast<long long>(kMaxClockSkew.count()));
      return "redis " + url_ + ": " + text;
    }
    return {};
  }
  std::string warning() const override { return warning_; }
  std::string describe() const override { return url_; }
  std::string dayZone() const override { return calendar_.zone(); }

 private:
  // A call handed to the I/O thread; `done` null for a refund.
  struct outCall {
    quotaCall call;
    quotaDone done;
    bool answered = false;  // `done` has been called (by the answer, or at the deadline)
  };
  using callPtr = std::shared_ptr<outCall>;

  // The calls of one script sent on a lane, in the order the script runs them.
  struct outScript {
    std::vector<callPtr> calls;
    steadyClock::time_point earliest = steadyClock::time_point::max();  // the calls' deadlines
    steadyClock::time_point latest = steadyClock::time_point::min();
    bool sentInFull = false;  // EVAL with the script's text, not EVALSHA
    bool probe = false;       // the fault probe: one call of no rate and no allowance
  };

  // One asynchronous connection, used by the I/O thread only.
  struct lane {
    redisStore* store = nullptr;
    redisAsyncContext* ac = nullptr;
    bool up = false;  // authenticated, database chosen, clock offset known
    bool reading = false, writing = false;
    // Redis's clock (microseconds since the epoch) at `redisAt` of this machine's monotonic one.
    std::int64_t redisMicros = 0;
    steadyClock::time_point redisAt{};
    steadyClock::time_point timeAsked{};
    bool timeOut = false;  // a TIME sent, not yet answered
    steadyClock::time_point clockCheckAt{};
    std::deque<outScript> out;  // scripts sent and not answered, in order
    std::size_t expired = 0;    // of `out`, from the front: every call answered at its deadline
    std::chrono::steady_clock::time_point retryAt{};
    std::chrono::milliseconds retryPause = kRetryFirst;
    std::chrono::steady_clock::time_point probeAt{};  // no PING before then
  };

  static std::string dayCounter(const std::string& key, std::int64_t day) {
    return std::string(kPrefix) + "used:" + key + ":" + std::to_string(day);
  }

  refusal unavailable(std::string_view why) const {
    return storeUnavailable("redis " + url_ + ": " + std::string(why));
  }

  void wakeIO() {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the thread is awake anyway.
    if (::write(wake_, &one, sizeof one) < 0) return;
  }

  contextPtr connectSync(std::string& why) {
    contextPtr ctx(redisConnectWithTimeout(target_.host.c_str(), target_.port, kConnectTimeout));
    if (!ctx || ctx->err) {
      why = ctx ? ctx->errstr : "out of memory";
      return nullptr;
    }
    redisSetTimeout(ctx.get(), kCommandTimeout);
    const auto check = [&](std::vector<std::string> args) {
      replyPtr r(callArgv(ctx.get(), args));
      if (!r || r->type == REDIS_REPLY_ERROR) {
        why = r ? std::string(r->str, r->len) : ctx->errstr;
        return false;
      }
      return true;
    };
    // PING shows at once whether the server wants a password we do not have.
    if ((!password_.empty() && !check({"AUTH", password_})) ||
        (target_.db != 0 && !check({"SELECT", std::to_string(target_.db)})) || !check({"PING"})) {
      return nullptr;
    }
    return ctx;
  }

  // The zone of the day, as the replicas agree it (agreedZone): the first records its own in
  // orvale:day-zone, which SET NX leaves alone once there.
  Status agreeZone(redisContext* ctx) {
    const std::string wanted = zone_.zone.empty() ? calendar_.zone() : zone_.zone;
    const std::string key = std::string(kPrefix) + "day-zone";
    // Read first: a Redis that takes no writes (out of memory) still lets a replica start once
    // the zone is recorded.
    replyPtr got(callArgv(ctx, {"GET", key}));
    if (got && got->type == REDIS_REPLY_NIL && access_ == storeAccess::readOnly) {
      // Nothing recorded yet: a reader counts in its own zone and leaves the record to the first
      // service.
      auto zone = agreedZone(wanted, zone_.given, std::nullopt, url_);
      if (!zone) return std::unexpected(zone.error());
      calendar_.setZone(*zone);
      return {};
    }
    replyPtr set;
    if (got && got->type == REDIS_REPLY_NIL) {
      set.reset(callArgv(ctx, {"SET", key, wanted, "NX"}));
      got.reset(callArgv(ctx, {"GET", key}));
    }
    if ((set && set->type == REDIS_REPLY_ERROR) || !got || got->type != REDIS_REPLY_STRING) {
      const redisReply* bad = set && set->type == REDIS_REPLY_ERROR ? set.get() : got.get();
      return std::unexpected(
          Error("Redis " + url_ + " 无法记录每日额度的时区: " +
                (bad && bad->str ? std::string(bad->str, bad->len) : "no answer")));
    }
    auto zone = agreedZone(wanted, zone_.given, std::string(got->str, got->len), url_);
    if (!zone) return std::unexpected(zone.error());
    calendar_.setZone(*zone);
    return {};
  }

  // --- the I/O thread ---

  void ioLoop() {
    runBehindLoops();
    while (!stopping_) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      bool anyOut = false;
      auto nextRetry = std::chrono::steady_clock::time_point::max();
      for (auto& ln : lanes_) {
        if (ln->ac != nullptr) {
          // Writable is asked for while hiredis has something to write or the connection is
          // being made, not for as long as the connection is not up: a connected socket is
          // always writable, and the thread would wake at once, again and again.
          const bool connecting = (ln->ac->c.flags & REDIS_CONNECTED) == 0;
          const short events = static_cast<short>((ln->reading ? POLLIN : 0) |
                                                  (ln->writing || connecting ? POLLOUT : 0));
          fds.push_back({ln->ac->c.fd, events, 0});
          anyOut = anyOut || !ln->out.empty();
        } else {
          nextRetry = std::min(nextRetry, ln->retryAt);
        }
      }
      int timeout = anyOut             ? kExpiryPollMillis
                    : health_.faulty() ? static_cast<int>(kProbeEvery.count())
                                       : 1000;
      if (nextRetry != std::chrono::steady_clock::time_point::max()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                              nextRetry - std::chrono::steady_clock::now())
                              .count();
        timeout = std::clamp<int>(static_cast<int>(wait), 0, timeout);
      }
      ::poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & POLLIN) {
        std::uint64_t n = 0;
        if (::read(wake_, &n, sizeof n) < 0) n = 0;  // already reset by an earlier read
      }
      std::size_t at = 1;
      for (auto& ln : lanes_) {
        if (ln->ac == nullptr) continue;
        const short got = fds[at++].revents;
        if (got & (POLLIN | POLLERR | POLLHUP)) redisAsyncHandleRead(ln->ac);
        if (ln->ac != nullptr && (got & (POLLOUT | POLLERR))) redisAsyncHandleWrite(ln->ac);
      }
      dispatch();
      probeIdle();
      probeFault();
      checkClocks();
      // What dispatch() and probeIdle() queued goes out now rather than after the next wait.
      for (auto& ln : lanes_) {
        if (ln->ac != nullptr && ln->up && ln->writing) redisAsyncHandleWrite(ln->ac);
      }
      expire();
      reconnect();
      updateUp();
    }
    std::deque<callPtr> left;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      left.swap(queue_);
    }
    for (auto& c : left) finish(*c, std::unexpected(unavailable("closing")), true);
    // Freeing a context answers what it still has out with a null reply.
    for (auto& ln : lanes_) {
      if (ln->ac != nullptr) redisAsyncFree(ln->ac);
    }
  }

  void updateUp() {
    bool any = false;
    const auto now = steadyClock::now();
    for (auto& ln : lanes_) any = any || usable(*ln, now);
    if (any != up_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(queueMutex_);
      up_ = any;
      firstUp_.notify_all();
    }
  }

  // Up, and not stalled: its oldest call out is not past its deadline and grace.
  static bool usable(const lane& ln, steadyClock::time_point now) {
    return ln.ac != nullptr && ln.up &&
           (ln.out.empty() || ln.out.front().earliest + kQuotaGrace > now);
  }

  // A connection stalls only once a call on it is late, so while Redis is stopped its idle
  // connections would go on counting as usable, and the store as ready, until each had been
  // given a call. Once one stalls, each idle one is asked a PING (at most once per kQuotaGrace),
  // sent as a script of no calls: Redis answers it when only that one connection is stuck, and
  // when Redis itself is, the idle ones stall after the grace too.
  void probeIdle() {
    const auto now = steadyClock::now();
    const bool anyStalled = std::any_of(lanes_.begin(), lanes_.end(), [&](const auto& ln) {
      return ln->ac != nullptr && ln->up && !usable(*ln, now);
    });
    if (!anyStalled) return;
    for (auto& ln : lanes_) {
      if (ln->ac == nullptr || !ln->up || !ln->out.empty() || now < ln->probeAt) continue;
      if (redisAsyncCommand(ln->ac, onScript, ln.get(), "PING") != REDIS_OK) continue;
      outScript ping;
      ping.earliest = ping.latest = now;
      ln->out.push_back(std::move(ping));
      ln->probeAt = now + kQuotaGrace;
    }
  }

  // While the calls' last answer was an error and no call is out, a probe goes to Redis every
  // kProbeEvery: the script with one call that writes (a charge of 0 addresses to a key of its
  // own), so that it meets what calls meet (memory, ACL rules) and its success ends the fault.
  void probeFault() {
    if (!health_.faulty()) return;
    const auto now = steadyClock::now();
    if (now < faultProbeAt_) return;
    lane* chosen = nullptr;
    for (auto& ln : lanes_) {
      if (!ln->out.empty() && ln->ac != nullptr) return;
      if (chosen == nullptr && usable(*ln, now)) chosen = ln.get();
    }
    if (chosen == nullptr) return;
    faultProbeAt_ = now + kProbeEvery;
    outScript script;
    script.probe = true;
    auto c = std::make_shared<outCall>();
    c->call = {.key = "probe",
               .now = wallClock::now(),
               .deadline = now + kQuotaDeadline,
               .limits = {.dailyLimit = 0, .rateLimit = 0}};
    script.earliest = script.latest = c->call.deadline;
    script.calls.push_back(std::move(c));
    send(*chosen, std::move(script));
  }

  // Reads Redis's clock again on each connection that has not for kClockCheck.
  void checkClocks() {
    const auto now = steadyClock::now();
    for (auto& ln : lanes_) {
      if (ln->ac == nullptr || !ln->up || ln->timeOut || now < ln->clockCheckAt) continue;
      askTime(*ln);
    }
  }

  void askTime(lane& ln) {
    const char* argv[] = {"TIME"};
    const std::size_t lens[] = {4};
    if (redisAsyncCommandArgv(ln.ac, onTime, &ln, 1, argv, lens) != REDIS_OK) return;
    ln.timeAsked = steadyClock::now();
    ln.timeOut = true;
  }

  // Calls past their deadline and grace get their 503 now; the script will change nothing
  // when Redis gets to them.
  void expire() {
    const auto now = steadyClock::now();
    for (auto& ln : lanes_) {
      while (ln->expired < ln->out.size()) {
        outScript& script = ln->out[ln->expired];
        if (script.earliest + kQuotaGrace > now) break;
        for (auto& c : script.calls) {
          if (c->call.deadline + kQuotaGrace <= now) {
            finish(*c, std::unexpected(unavailable("no answer by the deadline")), false);
          }
        }
        if (script.latest + kQuotaGrace > now) break;
        ++ln->expired;
      }
    }
  }

  void finish(outCall& c, quotaResult r, bool release) {
    if (!c.answered && c.done) {
      c.answered = true;
      c.done(std::move(r));
    }
    c.answered = true;
    if (release && c.done) pending_.fetch_sub(1, std::memory_order_relaxed);
  }

  void dispatch() {
    std::deque<callPtr> calls;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      calls.swap(queue_);
    }
    const auto now = steadyClock::now();
    outScript script;
    lane* chosen = nullptr;
    for (auto& c : calls) {
      if (chosen == nullptr) {
        for (std::size_t i = 0; i < lanes_.size() && chosen == nullptr; ++i) {
          lane& ln = *lanes_[(next_ + i) % lanes_.size()];
          if (usable(ln, now)) chosen = &ln;
        }
        ++next_;
      }
      if (chosen == nullptr) {
        finish(*c, std::unexpected(unavailable("not connected")), true);
        continue;
      }
      if (!c->done) {
        sendRefund(*chosen, c->call);
        continue;
      }
      script.earliest = std::min(script.earliest, c->call.deadline);
      script.latest = std::max(script.latest, c->call.deadline);
      script.calls.push_back(std::move(c));
      if (script.calls.size() == kBatch) {
        send(*chosen, std::move(script));
        script = outScript{};
        chosen = nullptr;
      }
    }
    if (!script.calls.empty()) send(*chosen, std::move(script));
  }

  // How long today's counter may live once made: until an hour after the local midnight.
  std::string dayLife(const quotaCall& q) const {
    const auto left = calendar_.at(q.now).end - q.now + std::chrono::hours(1);
    return std::to_string(std::chrono::ceil<std::chrono::seconds>(left).count());
  }

  // A deadline of this machine's monotonic clock in Redis's clock, as the connection last read
  // it.
  static std::int64_t redisDeadline(const lane& ln, steadyClock::time_point deadline) {
    return ln.redisMicros +
           std::chrono::duration_cast<std::chrono::microseconds>(deadline - ln.redisAt).count();
  }

  // Gives back what a call charged, down to 0 at most: a counter that has gone (Redis restarted
  // without its data, or the key was evicted) stays gone, where taking from it would make it
  // anew below 0 and give the key that much more for the day. A counter that exists already has
  // its expiry, set by the charge that made it.
  void sendRefund(lane& ln, const quotaCall& call) {
    const std::string counter = dayCounter(call.key, calendar_.at(call.now).number);
    const std::string n = std::to_string(call.addresses);
    const char* argv[] = {"EVAL", kRefundScript.data(), "1", counter.c_str(), n.c_str()};
    const std::size_t lens[] = {4, kRefundScript.size(), 1, counter.size(), n.size()};
    redisAsyncCommandArgv(ln.ac, nullptr, nullptr, 5, argv, lens);
  }

  void send(lane& ln, outScript script) {
    std::vector<std::string> args;
    args.reserve(4 + script.calls.size() * 8);
    args.push_back(script.sentInFull ? "EVAL" : "EVALSHA");
    args.push_back(script.sentInFull ? std::string(kScript) : sha_);
    args.push_back(std::to_string(script.calls.size() * 2));
    for (const auto& c : script.calls) {
      const quotaCall& q = c->call;
      const auto minute =
          std::chrono::duration_cast<std::chrono::minutes>(q.now.time_since_epoch()).count();
      args.push_back(std::string(kPrefix) + "rate:" + q.key + ":" + std::to_string(minute));
      args.push_back(dayCounter(q.key, calendar_.at(q.now).number));
    }
    args.push_back("60000");
    for (const auto& c : script.calls) {
      const quotaCall& q = c->call;
      args.push_back(std::to_string(redisDeadline(ln, q.deadline)));
      args.push_back(q.peek ? "1" : "0");
      args.push_back(std::to_string(q.addresses));
      args.push_back(dayLife(q));
      args.push_back(std::to_string(std::max<std::int64_t>(q.limits.rateLimit, 0)));
      args.push_back(std::to_string(std::max<std::int64_t>(q.limits.dailyLimit, 0)));
    }
    std::vector<const char*> argv(args.size());
    std::vector<std::size_t> lens(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    if (redisAsyncCommandArgv(ln.ac, onScript, &ln, static_cast<int>(args.size()), argv.data(),
                              lens.data()) != REDIS_OK) {
      for (auto& c : script.calls) finish(*c, std::unexpected(unavailable("could not send")), true);
      return;
    }
    ln.out.push_back(std::move(script));
  }

  static void onScript(redisAsyncContext*, void* r, void* privdata) {
    auto* ln = static_cast<lane*>(privdata);
    ln->store->answered(*ln, static_cast<redisReply*>(r));
  }

  void answered(lane& ln, redisReply* r) {
    outScript script = std::move(ln.out.front());
    ln.out.pop_front();
    if (ln.expired > 0) --ln.expired;
    const auto failAll = [&](std::string_view why) {
      for (auto& c : script.calls) finish(*c, std::unexpected(unavailable(why)), true);
    };
    if (r == nullptr) return failAll("connection lost");
    if (script.calls.empty()) return;  // the answer to a PING (probeIdle)
    if (r->type == REDIS_REPLY_ERROR) {
      const std::string_view text(r->str, r->len);
      if (text.starts_with("NOSCRIPT") && !script.sentInFull && ln.ac != nullptr) {
        // Redis lost its scripts (restart, SCRIPT FLUSH): EVAL loads it again.
        script.sentInFull = true;
        return send(ln, std::move(script));
      }
      health_.fault(unavailable(text).detail);
      return failAll(text);
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 * script.calls.size()) {
      health_.fault(unavailable("unexpected script answer").detail);
      return failAll("unexpected script answer");
    }
    for (std::size_t i = 0; i < r->elements; ++i) {
      if (r->element[i]->type != REDIS_REPLY_INTEGER) {
        health_.fault(unavailable("unexpected script answer").detail);
        return failAll("unexpected script answer");
      }
    }
    const auto now = steadyClock::now();
    for (std::size_t i = 0; i < script.calls.size(); ++i) {
      if (r->element[3 * i]->integer == -1) {
        // Late by Redis's clock but not by ours: that clock has stepped forward since it was
        // read. It is read again at once; the call stays refused, as Redis changed nothing.
        if (script.calls[i]->call.deadline > now) ln.clockCheckAt = now;
        health_.fault(unavailable("call past its deadline").detail);
      } else {
        health_.fine();
      }
    }
    for (std::size_t i = 0; i < script.calls.size(); ++i) {
      outCall& c = *script.calls[i];
      const long long status = r->element[3 * i]->integer;
      const long long used = r->element[3 * i + 1]->integer;
      const long long left = r->element[3 * i + 2]->integer;
      const quotaCall& q = c.call;
      const calendarDay today = calendar_.at(q.now);
      // The minute counters are named by the minute of the wall clock.
      const auto minuteLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::floor<std::chrono::minutes>(q.now) + std::chrono::minutes(1) - q.now);
      switch (status) {
        case -1:
          finish(c, std::unexpected(unavailable("call past its deadline")), true);
          break;
        case 0:
          finish(c,
                 std::unexpected(rateRefusal(q.limits, used, today,
                                             std::chrono::milliseconds(std::max(left, 1LL)))),
                 true);
          break;
        case 2: {
          refusal why = quotaRefusal(q.limits, used, today, q.now);
          why.quota = inMinute(why.quota, left, minuteLeft);
          finish(c, std::unexpected(std::move(why)), true);
          break;
        }
        default:
          // Charged, but answered 503 already: the charge is given back.
          if (c.answered && !q.peek && q.addresses > 0 && ln.ac != nullptr) sendRefund(ln, q);
          finish(c, inMinute(quotaFor(q.limits, used, today), left, minuteLeft), true);
      }
    }
  }

  void reconnect() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& ln : lanes_) {
      if (ln->ac != nullptr || now < ln->retryAt) continue;
      open(*ln);
    }
  }

  void open(lane& ln) {
    ln.retryAt = std::chrono::steady_clock::now() + ln.retryPause;
    ln.retryPause = std::min(ln.retryPause * 2, kRetryLast);
    redisAsyncContext* ac = redisAsyncConnect(target_.host.c_str(), target_.port);
    if (ac == nullptr) return;
    if (ac->err) {
      redisAsyncFree(ac);
      return;
    }
    ln.ac = ac;
    ln.up = false;
    ln.timeOut = false;
    ln.reading = ln.writing = false;
    ac->ev.data = &ln;
    ac->ev.addRead = [](void* p) { static_cast<lane*>(p)->reading = true; };
    ac->ev.delRead = [](void* p) { static_cast<lane*>(p)->reading = false; };
    ac->ev.addWrite = [](void* p) { static_cast<lane*>(p)->writing = true; };
    ac->ev.delWrite = [](void* p) { static_cast<lane*>(p)->writing = false; };
    // Called whenever hiredis frees the context: the connection is gone.
    ac->ev.cleanup = [](void* p) {
      auto* l = static_cast<lane*>(p);
      l->ac = nullptr;
      l->up = false;
      l->reading = l->writing = false;
    };
    const auto step = [&](std::vector<std::string> args, redisCallbackFn* fn) {
      std::vector<const char*> argv;
      std::vector<std::size_t> lens;
      for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      redisAsyncCommandArgv(ac, fn, &ln, static_cast<int>(args.size()), argv.data(), lens.data());
    };
    if (!password_.empty()) step({"AUTH", password_}, onSetup);
    if (target_.db != 0) step({"SELECT", std::to_string(target_.db)}, onSetup);
    askTime(ln);
  }

  static void onSetup(redisAsyncContext* ac, void* r, void*) {
    const auto* reply = static_cast<redisReply*>(r);
    if (reply != nullptr && reply->type == REDIS_REPLY_ERROR) redisAsyncDisconnect(ac);
  }

  static void onTime(redisAsyncContext* ac, void* r, void* privdata) {
    auto* ln = static_cast<lane*>(privdata);
    const auto* reply = static_cast<redisReply*>(r);
    // A null reply: the connection is already going.
    if (reply == nullptr || ln->ac == nullptr) return;
    ln->timeOut = false;
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
        reply->element[0]->type != REDIS_REPLY_STRING ||
        reply->element[1]->type != REDIS_REPLY_STRING) {
      // Refused (a busy script, a user not allowed TIME) or not understood: without Redis's
      // clock the connection cannot be used, so it is closed and made again after a pause.
      redisAsyncDisconnect(ac);
      return;
    }
    std::int64_t seconds = 0, micros = 0;
    std::from_chars(reply->element[0]->str, reply->element[0]->str + reply->element[0]->len,
                    seconds);
    std::from_chars(reply->element[1]->str, reply->element[1]->str + reply->element[1]->len,
                    micros);
    // Redis read its clock about half way through the round trip.
    const auto answeredAt = steadyClock::now();
    ln->redisAt = ln->timeAsked + (answeredAt - ln->timeAsked) / 2;
    ln->redisMicros = seconds * 1'000'000 + micros;
    ln->clockCheckAt = answeredAt + kClockCheck;
    const auto wallAt = wallClock::now() - (answeredAt - ln->redisAt);
    ln->store->skewMicros_.store(ln->redisMicros - epochMicros(wallAt), std::memory_order_relaxed);
    ln->up = true;
    ln->retryPause = kRetryFirst;
  }

  storeAccess access_;
  std::string url_;
  redisTarget target_;
  std::string password_;
  dayZoneChoice zone_;
  localCalendar calendar_;
  const std::string sha_;
  std::string warning_;
  std::vector<std::unique_ptr<lane>> lanes_;  // the I/O thread's
  std::size_t next_ = 0;                      // the I/O thread's
  std::thread io_;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> up_{false};
  storeHealth health_;
  std::atomic<std::int64_t> skewMicros_{0};  // Redis's wall clock minus ours, last read
  steadyClock::time_point faultProbeAt_{};   // the I/O thread's
  std::atomic<std::size_t> pending_{0};
  std::mutex queueMutex_;
  std::condition_variable firstUp_;
  std::deque<callPtr> queue_;
};

}  // namespace

std::expected<std::unique_ptr<quotaStore>, Error> openRedisStore(const std::string& url,
                                                                 const cli::getenvFunc& getenv,
                                                                 std::size_t connections,
                                                                 dayZoneChoice zone,
                                                                 storeAccess access) {
  auto target = parseRedisURL(url);
  if (!target) return std::unexpected(target.error());
  auto store = std::make_unique<redisStore>(url, *target, getenv(std::string(kPasswordVariable)),
                                            connections, std::move(zone), access);
  if (auto started = store->start(); !started) return std::unexpected(started.error());
  return store;
}

}  // namespace orvale::server
