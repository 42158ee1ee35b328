// The requests of a run: worker threads, each with its own service client, send batches over
// connections of their own (http) or shared ones (https, one HTTP/2 connection where the service
// speaks it), and deal with what the service says: a 429 with Retry-After waits (every worker
// waits), a 503 or a dropped connection is sent again after a pause that doubles, and the daily
// allowance running out answers what it still can and ends the batch there. A batch that fails
// for good stops the pool, as stop() would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "client/settings.h"
#include "client/transport.h"
#include "wire/records.h"

namespace orvale::cli::bulk {

using clock = std::chrono::steady_clock;

struct retryPolicy {
  int attempts = 5;                           // sends of a batch on 503 or a drop, in all
  std::chrono::milliseconds firstPause{500};  // before the second; doubled for each next
  std::chrono::seconds longestWait{15 * 60};  // a longer Retry-After is not waited for
};

struct batchJob {
  std::uint64_t id = 0;
  std::vector<std::string> ips;
};

// How a batch ended. `results` answers the batch's first results.size() addresses, in order;
// only `answered` means all of them.
struct batchDone {
  enum class outcome { answered, allowanceOut, failed, stopped };
  std::uint64_t id = 0;
  outcome how = outcome::answered;
  std::vector<Result> results;
  std::optional<Quota> quota;  // the last answer's, when one came
  std::optional<Error> error;  // why not (allowanceOut, failed)
  // Filled by the pool's finishing step on the worker's thread, for whoever takes the batch:
  // the results' output lines one after the other, where each ends, and their content hashes.
  std::string lines;
  std::vector<std::uint32_t> lineEnds;
  std::vector<std::uint64_t> hashes;
};

// Work done on a worker's thread for each finished batch before it is handed over (formatting
// its lines, say), so that the thread taking the batches has less to do.
using batchFinisher = std::function<void(batchDone&)>;

class workerPool {
 public:
  // Starts `workers` threads. `getenv` must be safe to call from them (it gives each client its
  // proxy and trust-store settings).
  workerPool(int workers, const options& settings, getenvFunc getenv, std::string userAgent,
             retryPolicy policy, batchFinisher finisher = {});
  ~workerPool();  // stops and joins
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // After a stop, the batch ends `stopped` at once.
  void submit(batchJob job);
  // The next finished batch, or nothing when none finished before `until`.
  std::optional<batchDone> next(clock::time_point until);
  // Sends nothing more: queued batches and waits end as `stopped`; requests under way finish.
  void stop();
  // The allowance has run out: like stop(), except that batches already cut down to what the
  // allowance still takes go on asking for it, so that none of it is left unused.
  void windDown();
  // Until when the service asked every request to wait (rate limit); the past when not waiting.
  clock::time_point pausedUntil() const;

 private:
  struct worker;
  void work();
  batchDone send(worker& w, batchJob job);
  // False when stopped meanwhile, or wound down for a batch that is not `cut`.
  bool sleepUntil(clock::time_point when, bool cut);
  // Wakes every worker that waits for a job or a pause's end, to look at the flags again.
  void wakeAll();

  options settings_;
  getenvFunc getenv_;
  std::string userAgent_;
  retryPolicy policy_;
  batchFinisher finisher_;
  std::shared_ptr<sharedConnections> shared_;  // none: each worker has its own connections

  mutable std::mutex mutex_;
  std::condition_variable jobReady_, doneReady_, wake_;
  std::deque<batchJob> jobs_;
  std::deque<batchDone> done_;
  bool stopping_ = false;
  bool windingDown_ = false;
  clock::time_point pausedUntil_{};
  std::int64_t knownRemaining_ = -1;  // the allowance left by the latest answers; -1: unknown
  std::vector<std::thread> threads_;
};

// Retry-After as a wait: whole seconds; nothing for a date or anything else.
std::optional<std::chrono::seconds> retryAfterSeconds(std::string_view value);

}  // namespace orvale::cli::bulk
