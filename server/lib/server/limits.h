// Per-key usage: the daily allowance counted in addresses and the per-minute request rate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cli/records.h"

namespace orvale::server {

struct limitSettings {
  std::int64_t dailyLimit = 10000;  // addresses per key and local day; 0 means unlimited
  std::int64_t rateLimit = 600;     // requests per key and minute; 0 means unlimited
};

// Why a request was turned away, and how long until trying again makes sense.
struct refusal {
  enum class kind { rateLimited, quotaExceeded };
  kind why = kind::rateLimited;
  std::int64_t retryAfterSeconds = 0;
  cli::Quota quota;  // the caller's quota as it stands, for the message
};

// The local midnight that ends the day of `now`, as "2025-01-01 00:00".
std::string nextLocalMidnight(std::chrono::system_clock::time_point now);

// Usage per key, by the key's id (Keyring::id), so that counts survive a reload of the keys.
// One instance per server; safe for concurrent use.
class Limiter {
 public:
  using clock = std::chrono::system_clock;

  explicit Limiter(limitSettings settings);

  // Counts one request against the key's per-minute rate; refused once the minute's budget is
  // spent. A refused request is not counted, so a client that backs off gets through again.
  std::expected<void, refusal> admit(const std::string& key, clock::time_point now);

  // Charges `addresses` to the key's daily allowance and gives the quota after the charge. A
  // request that does not fit is refused whole and charges nothing.
  // The key's quota as it stands, charging nothing (for HEAD requests).
  cli::Quota peek(const std::string& key, clock::time_point now);

  std::expected<cli::Quota, refusal> charge(const std::string& key, std::int64_t addresses,
                                            clock::time_point now);

 private:
  struct account {
    std::int64_t day = -1;  // local calendar day the allowance counts for (days since epoch)
    std::int64_t used = 0;
    clock::time_point windowStart{};
    std::int64_t inWindow = 0;
  };

  cli::Quota quotaOf(const account& a, clock::time_point now) const;

  limitSettings settings_;
  std::mutex mutex_;
  std::unordered_map<std::string, account> accounts_;
};

}  // namespace orvale::server
