// The service and a redis-server as the state tests start them: a server on a free loopback
// port with a given store, a redis-server of the test's own, a temp folder.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child.h"
#include "wire/records.h"

namespace orvale::server::testsupport {

using namespace std::chrono_literals;

constexpr const char* kRedis = "/usr/bin/redis-server";

struct server {
  child c;
  int port = -1;
  server(std::vector<std::string> args, std::vector<std::string> env = {"ORVALE_SERVER_KEYS=k"}) {
    // No load balancer watches a test's server: it stops without the grace.
    args.insert(args.begin(), {"--listen", "127.0.0.1:0", "--drain-grace", "0"});
    spawn(c, ORVALE_SERVER_BINARY, args, env);
    port = listeningPort(c);
  }
  // The status and quota of one lookup.
  int lookup(cli::Quota* quota = nullptr, const std::string& ip = "8.8.8.8") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5);
    auto res = client.Get("/api/v1/lookup?ip=" + ip, {{"Authorization", "Bearer k"}});
    if (!res) return -1;
    cli::singleResponse r;
    if (quota && res->status == 200 && cli::readJSON(res->body, r)) *quota = r.quota;
    return res->status;
  }
  // One lookup with `key`: its status, with the quota of a 200, the code of a refusal and the
  // RateLimit header.
  int lookupWith(const std::string& key, cli::Quota* quota, std::string* code = nullptr,
                 std::string* rateLimit = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5);
    auto res = client.Get("/api/v1/lookup?ip=8.8.8.8", {{"Authorization", "Bearer " + key}});
    if (!res) return -1;
    cli::singleResponse r;
    cli::errorEnvelope e;
    if (res->status == 200 && cli::readJSON(res->body, r)) *quota = r.quota;
    if (code && res->status != 200 && cli::readJSON(res->body, e)) *code = e.Error.Code;
    if (rateLimit) *rateLimit = res->get_header_value("RateLimit");
    return res->status;
  }
  // Waits for the next log line with `marker`, after what has been read so far.
  bool nextLogged(std::string_view marker) {
    std::string more;
    const bool found = readUntil(c.err, more, marker, 10s);
    c.errText += more;
    return found;
  }
  // The status of a request the store should grant. A machine too busy to get to a call before
  // its deadline refuses it (503) and charges nothing, or gives a late charge back: such a
  // request is made again after a pause that lets any give-back land. A 503 for any other reason
  // is returned as it is.
  int granted(const std::function<int()>& ask) {
    for (int tries = 1;; ++tries) {
      const std::size_t from = c.errText.size();
      const int got = ask();
      if (got != 503 || tries == 4 || !refusedAsLate(from)) return got;
      std::this_thread::sleep_for(700ms);
    }
  }
  int lookupGranted(cli::Quota* quota = nullptr) {
    return granted([&] { return lookup(quota); });
  }
  int batchGranted(int n) {
    return granted([&] { return batch(n); });
  }
  // Whether the first 503 the service logs after `from` says that the store was late.
  bool refusedAsLate(std::size_t from) {
    const auto end = std::chrono::steady_clock::now() + 2s;
    std::size_t at = 0;
    while ((at = c.errText.find("\"status\":503", from)) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::string more;
      readUntil(c.err, more, "\n", 100ms);
      c.errText += more;
    }
    const std::size_t begin = c.errText.rfind('\n', at) + 1;  // npos + 1 is 0
    const std::string line = c.errText.substr(begin, c.errText.find('\n', at) - begin);
    for (const char* late : {"past its deadline", "by the deadline", "did not answer in time"}) {
      if (line.find(late) != std::string::npos) return true;
    }
    return false;
  }
  int stop(int sig = SIGTERM) {
    kill(c.pid, sig);
    return waitExit(c);
  }
  // The status of an operations endpoint (-1: no answer within a second).
  int status(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(1);
    auto res = client.Get(path);
    return res ? res->status : -1;
  }
  // The status and body of an operations endpoint (-1: no answer within a second).
  std::pair<int, std::string> get(const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(1);
    auto res = client.Get(path);
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }
  // Waits until /readyz answers `want`, for at most five seconds.
  bool readyIs(int want) {
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(10ms)) {
      if (status("/readyz") == want) return true;
    }
    return false;
  }
  // The status of a batch of `n` addresses.
  int batch(int n) {
    cli::batchRequest b;
    for (int i = 0; i < n; ++i) b.IPs.push_back("1.1.1." + std::to_string(i));
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5);
    auto res = client.Post("/api/v1/lookup", {{"Authorization", "Bearer k"}}, cli::writeJSON(b, {}),
                           "application/json");
    return res ? res->status : -1;
  }
};

// A redis-server of the test's own on a free loopback port, without persistence. The port stays
// reserved while it lives: a port only picked as free may be taken by any other program before
// redis-server binds it, and the wait below would then take that program for it.
struct redis {
  reservedPort held;
  child c;
  int port;
  explicit redis(int p = -1, std::vector<std::string> extra = {}) : port(p > 0 ? p : held.port) {
    std::vector<std::string> args = {
        "--port", std::to_string(port), "--bind", "127.0.0.1",  "--save",
        "",       "--appendonly",       "no",     "--loglevel", "warning"};
    args.insert(args.end(), extra.begin(), extra.end());
    spawn(c, kRedis, args, {});
    // Ready once it accepts a connection.
    for (int i = 0; i < 100; ++i) {
      if (rawConnection(port).fd >= 0) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port); }
  // Of the keys in database 0: how many there are, and how many counters Redis would keep for
  // ever (the recorded day zone is meant to stay).
  std::pair<long long, long long> keysAndUnexpiring() const {
    redisContext* c = redisConnect("127.0.0.1", port);
    auto* r = static_cast<redisReply*>(redisCommand(
        c, "EVAL %s 0",
        "local n = 0 local keys = redis.call('KEYS', '*') for _, k in ipairs(keys) do "
        "if k ~= 'orvale:day-zone' and redis.call('TTL', k) < 0 then n = n + 1 end end "
        "return {#keys, n}"));
    std::pair<long long, long long> got{-1, -1};
    if (r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements == 2) {
      got = {r->element[0]->integer, r->element[1]->integer};
    }
    if (r != nullptr) freeReplyObject(r);
    redisFree(c);
    return got;
  }
  // Runs one command; gives its answer as text ("OK", an error's text, a number's digits).
  std::string command(const std::vector<std::string>& args) const {
    redisContext* ctx = redisConnect("127.0.0.1", port);
    if (ctx == nullptr || ctx->err) {
      if (ctx != nullptr) redisFree(ctx);
      return "no connection";
    }
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(ctx, static_cast<int>(args.size()), argv.data(), lens.data()));
    std::string text = "no answer";
    if (r != nullptr) {
      text = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
             : r->str != nullptr            ? std::string(r->str, r->len)
                                            : "";
      freeReplyObject(r);
    }
    redisFree(ctx);
    return text;
  }
  void stop() {
    kill(c.pid, SIGTERM);
    waitExit(c);
  }
};

// Waits, if need be, for the next minute of the wall clock, so that `room` of the current one is
// left: requests made within `room` after it fall into one calendar minute, which is what Redis
// counts a key's rate by, and so into one day too. Waits less than `room`.
inline void awaitRoomInMinute(std::chrono::seconds room) {
  const auto now = std::chrono::system_clock::now();
  const auto next = std::chrono::floor<std::chrono::minutes>(now) + std::chrono::minutes(1);
  if (next - now < room) std::this_thread::sleep_until(next);
}

// The same for the day, in the machine's zone (the service's day when no store names one), of a
// clock `offset` from the wall clock: charges made within `room` after it count towards one day.
inline void awaitRoomInDay(std::chrono::seconds room, std::chrono::seconds offset = {}) {
  const auto now = std::chrono::system_clock::now() + offset;
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  if (midnight - now < room) std::this_thread::sleep_until(midnight - offset);
}

}  // namespace orvale::server::testsupport
