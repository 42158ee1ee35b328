// Pacing by the service's rate fields (RateLimit-Policy and RateLimit, in the syntax of the IETF
// draft on rate-limit header fields): the requests of a run go out no faster than the service
// says it takes them, instead of running into 429s.
//   RateLimit-Policy: "minute";q=600;w=60, "day";q=10000;w=86400;qu="addresses"
//   RateLimit: "minute";r=599;t=42, "day";r=9990;t=3600
// Only policies that count requests pace; one that counts addresses is the daily allowance,
// which the pool deals with by cutting batches.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvale::cli::bulk {

// One policy's window as an answer left it.
struct rateWindow {
  std::int64_t quota = 0;      // requests a window
  std::int64_t remaining = 0;  // left in this one, the answer's request counted
  std::int64_t resetSeconds = 0;
  std::int64_t windowSeconds = 0;  // the policy's window
};

// The tightest request policy of an answer's two fields; nothing when there is none, or when
// either field is not in the draft's syntax.
std::optional<rateWindow> requestWindow(std::string_view policy, std::string_view rateLimit);

// What may still be sent in the service's window: the least that its answers said was left, each
// less the requests on their way when it came (the service may not have counted them yet, and
// answers overtake each other), and less what was sent since. Once that is used up, the run
// waits for the window's end, and a new window holds the policy's quota. Not thread-safe: the
// pool calls it under its lock.
class requestPacer {
 public:
  using clock = std::chrono::steady_clock;

  // Whether a request may go at `now`; if so it is counted as on its way until finished(). If
  // not, `until` is when the window starts again.
  bool take(clock::time_point now, clock::time_point& until);
  // A request taken came back at `now`, with these fields when it had them.
  void finished(const std::optional<rateWindow>& w, clock::time_point now);

 private:
  std::int64_t onTheirWay_ = 0;
  std::int64_t left_ = -1;  // -1: no figure, send freely
  std::int64_t quota_ = 0;
  clock::duration window_{};
  clock::time_point resetAt_{};
};

}  // namespace orvale::cli::bulk
