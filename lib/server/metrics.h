// The service's counters, kept for /metrics in the Prometheus text exposition format.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace orvale::server {

class metricsRegistry {
 public:
  // Upper bounds of the request-duration histogram, in seconds.
  static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    2.5};

  // One answered request: its route ("lookup", "healthz", "metrics", "other"), method, status
  // and how long the handler took.
  void request(std::string_view route, std::string_view method, int status, double seconds);
  // Addresses looked up and requests refused, in all and per plan (never per key: the plans
  // are the operator's few, the keys may be a million).
  void addressesLookedUp(const std::string& plan, std::int64_t n);
  void rateRefused(const std::string& plan);
  void quotaRefused(const std::string& plan);
  void invalidAddress() { ++invalidAddresses_; }
  void connectionRefused() { ++connectionRefusals_; }
  // A connection turned away because its client address held --max-connections-per-address.
  void connectionOverAddressLimit() { ++addressRefusals_; }
  // An idle connection closed to make room for a new one at --max-connections.
  void connectionEvicted() { ++evictions_; }
  void connectionTimedOut() { ++connectionTimeouts_; }
  // An HTTP/2 stream the client cancelled before its answer was sent.
  void streamReset() { ++streamResets_; }
  // An HTTP/2 connection closed for cancelling more streams than its budget allows.
  void resetBudgetSpent() { ++resetBudgetsSpent_; }
  // HTTP/2 answers built and not yet wholly sent: their bytes and their streams; requests
  // refused past a connection's or a client's share of them; connections closed because the
  // process held too many of them.
  void unsentChanged(std::int64_t bytes, std::int64_t streams) {
    unsent_ += bytes;
    unsentStreams_ += streams;
  }
  std::int64_t unsentBytes() const { return unsent_; }
  std::int64_t unsentStreams() const { return unsentStreams_; }
  void unsentRefused() { ++unsentRefusals_; }
  void connectionShed() { ++connectionsShed_; }
  void reload(bool ok) { ++(ok ? reloadsOK_ : reloadsFailed_); }
  // A log line dropped because the log's reader fell too far behind.
  void logLineDropped() { ++logLinesDropped_; }
  // The location data files in use, each with when it was made (seconds since the epoch);
  // their ages are exported. Replaces what was set before.
  void dataFiles(std::vector<std::pair<std::string, std::int64_t>> files);
  void connectionOpened() { ++open_; }
  void connectionClosed() { --open_; }
  std::int64_t openConnections() const { return open_; }

  // Connections each event loop serves, counted from the moment one is given to it: the HTTP
  // layer gives each new connection to the loop with the fewest.
  static constexpr std::size_t kMaxLoops = 256;
  void setLoops(std::size_t n) { loops_ = n < kMaxLoops ? n : kMaxLoops; }
  void loopConnectionsChanged(std::size_t loop, std::int64_t change) { loopOpen_[loop] += change; }
  std::int64_t loopConnections(std::size_t loop) const { return loopOpen_[loop]; }
  // The connections with nothing in flight that a loop found when it last looked.
  void loopIdle(std::size_t loop, std::int64_t n) { loopIdle_[loop] = n; }

  // The exposition text: every metric named orvale_server_*, with HELP and TYPE lines.
  std::string exposition(std::string_view version) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::tuple<std::string, std::string, int>, std::uint64_t> requests_;
  struct planCounts {
    std::uint64_t addresses = 0, rateRefusals = 0, quotaRefusals = 0;
  };
  std::map<std::string, planCounts, std::less<>> plans_;
  std::array<std::uint64_t, kBuckets.size() + 1> buckets_{};  // the last one is +Inf
  std::vector<std::pair<std::string, std::int64_t>> dataFiles_;
  double durationSum_ = 0;
  std::uint64_t durationCount_ = 0;

  std::atomic<std::uint64_t> addresses_{0};
  std::atomic<std::uint64_t> rateRefusals_{0};
  std::atomic<std::uint64_t> quotaRefusals_{0};
  std::atomic<std::uint64_t> invalidAddresses_{0};
  std::atomic<std::uint64_t> connectionRefusals_{0};
  std::atomic<std::uint64_t> addressRefusals_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> connectionTimeouts_{0};
  std::atomic<std::uint64_t> streamResets_{0};
  std::atomic<std::uint64_t> resetBudgetsSpent_{0};
  std::atomic<std::int64_t> unsent_{0};
  std::atomic<std::int64_t> unsentStreams_{0};
  std::atomic<std::uint64_t> unsentRefusals_{0};
  std::atomic<std::uint64_t> connectionsShed_{0};
  std::atomic<std::uint64_t> reloadsOK_{0};
  std::atomic<std::uint64_t> reloadsFailed_{0};
  std::atomic<std::uint64_t> logLinesDropped_{0};
  std::atomic<std::int64_t> open_{0};
  std::atomic<std::size_t> loops_{0};
  std::array<std::atomic<std::int64_t>, kMaxLoops> loopOpen_{};
  std::array<std::atomic<std::int64_t>, kMaxLoops> loopIdle_{};
};

}  // namespace orvale::server
