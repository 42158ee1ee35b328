// The Redis quota store: replicas behind a load balancer share one allowance per key.
//
// Each check is one Lua script, so it is atomic in one round trip: the rate script counts the
// request in the current minute's counter unless the minute is spent; the charge script adds a
// batch to today's counter unless it would pass the allowance. Counters expire with their window
// (the minute, or the local midnight plus a margin). Replicas must share one time zone, as they
// share the day.
//
// When Redis cannot be reached the store refuses (the service answers 503), never lets a request
// through unmetered, and tries again on the next request.
#include <hiredis/hiredis.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "server/limits.h"

namespace orvale::server {
namespace {

constexpr std::string_view kPasswordVariable = "ORVALE_SERVER_REDIS_PASSWORD";
constexpr std::string_view kPrefix = "orvale:";
// Connecting and every command are bounded, so that a stalled Redis holds an event loop for at
// most this long.
constexpr timeval kConnectTimeout{0, 200'000};
constexpr timeval kCommandTimeout{0, 500'000};

// KEYS[1]: the minute's counter; ARGV[1]: the rate limit; ARGV[2]: milliseconds the window lasts.
// Gives {1, count} when admitted, {0, milliseconds left in the window} when not.
constexpr const char* kAdmitScript = R"lua(
local count = tonumber(redis.call('GET', KEYS[1]) or '0')
if count >= tonumber(ARGV[1]) then
  return {0, redis.call('PTTL', KEYS[1])}
end
count = redis.call('INCR', KEYS[1])
if count == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return {1, count}
)lua";

// KEYS[1]: today's counter; ARGV[1]: addresses; ARGV[2]: the allowance, 0 = unlimited;
// ARGV[3]: when the counter may go (seconds since the epoch). Gives {1, used after} or
// {0, used before}.
constexpr const char* kChargeScript = R"lua(
local used = tonumber(redis.call('GET', KEYS[1]) or '0')
local limit = tonumber(ARGV[2])
if limit > 0 and used + tonumber(ARGV[1]) > limit then
  return {0, used}
end
used = redis.call('INCRBY', KEYS[1], ARGV[1])
redis.call('EXPIREAT', KEYS[1], ARGV[3])
return {1, used}
)lua";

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
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) {
    // Not echoed: what stands before the "@" is a secret.
    return std::unexpected(
        Error("--state 的 Redis 地址含有用户名或密码；密码不能写在命令行上，请用环境变量 "
              "ORVALE_SERVER_REDIS_PASSWORD"));
  }
  redisTarget t;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), t.db);
    if (db.empty() || ec != std::errc() || end != db.data() + db.size() || t.db < 0) {
      return bad("库号应为非负整数");
    }
    rest = rest.substr(0, slash);
  }
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("IPv6 地址缺少 ]");
    t.host = rest.substr(1, close - 1);
    if (rest.size() > close + 1) {
      if (rest[close + 1] != ':') return bad("应为 redis://主机:端口[/库]");
      port = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.find(':');
    t.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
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

class RedisStore : public QuotaStore {
 public:
  RedisStore(std::string url, redisTarget target, std::string password, limitSettings settings,
             std::size_t connections)
      : url_(std::move(url)),
        target_(std::move(target)),
        password_(std::move(password)),
        settings_(settings),
        lanes_(std::max<std::size_t>(connections, 1)) {}

  // Connects once at start, so that a wrong address or password is reported before serving.
  Status probe() {
    lane& ln = lanes_.front();
    std::lock_guard<std::mutex> lock(ln.mutex);
    std::string why;
    if (!connect(ln, why)) return std::unexpected(Error("无法连接 Redis " + url_ + ": " + why));
    return {};
  }

  std::expected<void, refusal> admit(const std::string& key, clock::time_point now) override {
    if (settings_.rateLimit <= 0) return {};
    const auto minute =
        std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
    const std::string counter = std::string(kPrefix) + "rate:" + key + ":" + std::to_string(minute);
    auto got =
        run(kAdmitScript, counter, {std::to_string(settings_.rateLimit), std::to_string(60'000)});
    if (!got) return std::unexpected(got.error());
    if (got->first == 1) return {};
    auto used = peek(key, now);
    return std::unexpected(
        rateRefusal(settings_, used ? used->Used : 0, calendar_.at(now),
                    std::chrono::milliseconds(std::max<long long>(got->second, 1))));
  }

  std::expected<cli::Quota, refusal> charge(const std::string& key, std::int64_t addresses,
                                            clock::time_point now) override {
    const calendarDay today = calendar_.at(now);
    const auto expireAt = std::chrono::duration_cast<std::chrono::seconds>(
                              (today.end + std::chrono::hours(1)).time_since_epoch())
                              .count();
    auto got = run(
        kChargeScript, dayCounter(key, today),
        {std::to_string(addresses), std::to_string(std::max<std::int64_t>(settings_.dailyLimit, 0)),
         std::to_string(expireAt)});
    if (!got) return std::unexpected(got.error());
    if (got->first == 0) return std::unexpected(quotaRefusal(settings_, got->second, today, now));
    return quotaFor(settings_, got->second, today);
  }

  std::expected<cli::Quota, refusal> peek(const std::string& key, clock::time_point now) override {
    const calendarDay today = calendar_.at(now);
    auto reply = command({"GET", dayCounter(key, today)});
    if (!reply) return std::unexpected(reply.error());
    std::int64_t used = 0;
    if ((*reply)->type == REDIS_REPLY_STRING) {
      std::from_chars((*reply)->str, (*reply)->str + (*reply)->len, used);
    }
    return quotaFor(settings_, used, today);
  }

  std::string describe() const override { return url_; }

 private:
  struct lane {
    std::mutex mutex;
    contextPtr ctx;
  };

  static std::string dayCounter(const std::string& key, const calendarDay& today) {
    return std::string(kPrefix) + "used:" + key + ":" + std::to_string(today.number);
  }

  bool connect(lane& ln, std::string& why) {
    ln.ctx.reset(redisConnectWithTimeout(target_.host.c_str(), target_.port, kConnectTimeout));
    if (!ln.ctx || ln.ctx->err) {
      why = ln.ctx ? ln.ctx->errstr : "out of memory";
      ln.ctx.reset();
      return false;
    }
    redisSetTimeout(ln.ctx.get(), kCommandTimeout);
    const auto check = [&](std::vector<std::string> args) {
      replyPtr r(callArgv(ln.ctx.get(), args));
      if (!r || r->type == REDIS_REPLY_ERROR) {
        why = r ? std::string(r->str, r->len) : ln.ctx->errstr;
        return false;
      }
      return true;
    };
    // PING shows at once whether the server wants a password we do not have.
    if ((!password_.empty() && !check({"AUTH", password_})) ||
        (target_.db != 0 && !check({"SELECT", std::to_string(target_.db)})) || !check({"PING"})) {
      ln.ctx.reset();
      return false;
    }
    return true;
  }

  static redisReply* callArgv(redisContext* c, const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
  }

  // One command on a free connection, connecting first when the lane has none. A connection
  // that failed is dropped, so the next request connects anew.
  std::expected<replyPtr, refusal> command(const std::vector<std::string>& args) {
    const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size();
    lane* ln = &lanes_[start];
    std::unique_lock<std::mutex> lock(ln->mutex, std::try_to_lock);
    for (std::size_t i = 1; !lock.owns_lock() && i < lanes_.size(); ++i) {
      ln = &lanes_[(start + i) % lanes_.size()];
      lock = std::unique_lock<std::mutex>(ln->mutex, std::try_to_lock);
    }
    if (!lock.owns_lock()) {
      ln = &lanes_[start];
      lock = std::unique_lock<std::mutex>(ln->mutex);
    }
    std::string why;
    if (!ln->ctx && !connect(*ln, why))
      return std::unexpected(storeUnavailable("redis " + url_ + ": " + why));
    replyPtr r(callArgv(ln->ctx.get(), args));
    if (!r) {
      why = ln->ctx->errstr;
      ln->ctx.reset();
      return std::unexpected(storeUnavailable("redis " + url_ + ": " + why));
    }
    if (r->type == REDIS_REPLY_ERROR) {
      return std::unexpected(
          storeUnavailable("redis " + url_ + ": " + std::string(r->str, r->len)));
    }
    return r;
  }

  // Runs a script on one key; its answer is a pair of integers.
  std::expected<std::pair<long long, long long>, refusal> run(const char* script,
                                                              const std::string& key,
                                                              std::vector<std::string> args) {
    std::vector<std::string> argv = {"EVAL", script, "1", key};
    argv.insert(argv.end(), args.begin(), args.end());
    auto reply = command(argv);
    if (!reply) return std::unexpected(reply.error());
    const redisReply* r = reply->get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_INTEGER || r->element[1]->type != REDIS_REPLY_INTEGER) {
      return std::unexpected(storeUnavailable("redis " + url_ + ": unexpected script answer"));
    }
    return std::pair{r->element[0]->integer, r->element[1]->integer};
  }

  std::string url_;
  redisTarget target_;
  std::string password_;
  limitSettings settings_;
  localCalendar calendar_;
  std::vector<lane> lanes_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

std::expected<std::unique_ptr<QuotaStore>, Error> openRedisStore(const std::string& url,
                                                                 limitSettings settings,
                                                                 const cli::getenvFunc& getenv,
                                                                 std::size_t connections) {
  auto target = parseRedisURL(url);
  if (!target) return std::unexpected(target.error());
  auto store = std::make_unique<RedisStore>(url, *target, getenv(std::string(kPasswordVariable)),
                                            settings, connections);
  if (auto probed = store->probe(); !probed) return std::unexpected(probed.error());
  return store;
}

}  // namespace orvale::server
