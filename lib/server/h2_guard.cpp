#include "server/h2_guard.h"

#include <algorithm>

// The guard's hooks into h2o's HTTP/2 connection (guardResets, refuseStream,
// http2ConnectionOpen) live in h2o_private.cpp with the rest of what the service takes from
// h2o's private state; this file keeps the budget itself.

namespace orvale::server {

bool resetBudget::take(std::uint64_t nowMillis) {
  if (lastMillis != 0 && nowMillis > lastMillis) {
    tokens = std::min(kResetBurst, tokens + static_cast<double>(nowMillis - lastMillis) *
                                                kResetsPerSecond / 1000);
  }
  lastMillis = nowMillis;
  if (tokens < 1) {
    spent = true;
    return false;
  }
  tokens -= 1;
  return true;
}

}  // namespace orvale::server
