// A one-shot timer on the monotonic clock that fires inside an h2o event loop. h2o 2.2 times its
// own timers by the wall clock, so a clock set back holds every one of them up for as long as
// the step; this one is a timerfd that the loop polls like any socket.
#pragma once

#define H2O_USE_LIBUV 0
#include <h2o.h>

#include <chrono>
#include <functional>

#include "base/errors.h"

namespace orvale::server {

using cli::Error;
using cli::Status;

class monotonicTimer {
 public:
  using steady = std::chrono::steady_clock;

  monotonicTimer() = default;
  monotonicTimer(const monotonicTimer&) = delete;
  monotonicTimer& operator=(const monotonicTimer&) = delete;
  ~monotonicTimer() = default;  // close() first, on the loop's thread

  // Joins `loop`; `fired` is called on it each time the armed moment has come.
  Status open(h2o_evloop_t* loop, std::function<void()> fired);
  // Fires once at `at` (at once if that has passed), in place of any moment armed before.
  void arm(steady::time_point at);
  // Leaves the loop; the socket is freed at the loop's next turn.
  void close();

 private:
  static void onReadable(h2o_socket_t* sock, const char* err);

  h2o_socket_t* sock_ = nullptr;
  std::function<void()> fired_;
};

}  // namespace orvale::server
