// The requests of a run: worker threads, each with its own service client, send batches over
// connections of their own (http) or shared ones (https, one HTTP/2 connection where the service
// speaks it), and deal with what the service says: a 429 with Retry-After waits (every worker
// waits), a service that cannot be reached or is unavailable for a while (refused connections,
// resets, timeouts, 502/503/504) is waited for with growing pauses, every worker together, for
// up to retryPolicy::retryFor, and the daily allowance running out answers what it still can and
// ends the batch there. Where the service sends its rate fields, no more requests go out in its
// window than it said it takes: the pool waits for the next window as for a 429. A batch that fails
// for good stops the pool, as stop() would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "bulk/pacing.h"
#include "client/settings.h"
#include "client/transport.h"
#include "wire/records.h"

namespace orvale::cli::bulk {

using clock = std::chrono::steady_clock;

struct retryPolicy {
  std::chrono::milliseconds firstPause{500};  // after the first failure; doubled for each next
  std::chrono::milliseconds longestPause{30'000};
  std::chrono::milliseconds retryFor{5 * 60'000};  // an outage longer than this ends the run
  std::chrono::seconds longestWait{15 * 60};       // a longer Retry-After is not waited for
};

// A wait the pool began, for the run to tell the user about.
struct waitNotice {
  enum class why { rateLimited, unavailable };
  why reason = why::unavailable;
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds outage{0};  // unavailable: how long the service has been so
  std::string cause;                    // unavailable: the failure, as the error says it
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
  int status = 0;              // failed: the answer's HTTP status, 0 when none came
  bool sent = false;           // a request for it went out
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
  // Ends the requests under way too (within about a second), for a run told to stop at once:
  // their batches end `stopped`, without results.
  void abandon();
  // Until when every request waits (a rate limit, a service that is away); the past when not.
  clock::time_point pausedUntil() const;
  // How long the pool has been waiting so far, up to `now`: time that was not spent on work.
  clock::duration waited(clock::time_point now) const;
  // The waits begun since the last call, oldest first.
  std::vector<waitNotice> takeNotices();

 private:
  struct worker;
  void work();
  batchDone send(worker& w, batchJob job);
  // False when stopped meanwhile, or wound down for a batch that is not `cut`.
  bool sleepUntil(clock::time_point when, bool cut);
  // Wakes every worker that waits for a job or a pause's end, to look at the flags again.
  void wakeAll();
  // Makes every request wait until `until` (under mutex_), counting the time as waited.
  void pauseAllLocked(clock::time_point until);
  // After a failure that a service on its way back gives: true when it is worth sending again
  // (after the pause begun here or by another worker), false once the outage has lasted longer
  // than the policy allows.
  bool backOff(const std::string& cause, std::chrono::milliseconds atLeast);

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
  clock::duration waited_{};          // the waits begun, in all, counted up to pausedUntil_
  std::optional<clock::time_point> outageSince_;  // the first failure not followed by an answer
  int failures_ = 0;                              // in the outage
  requestPacer pacer_;                            // the service's rate fields
  std::mt19937 jitter_;
  std::vector<waitNotice> notices_;
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads_;
};

// Retry-After as a wait: whole seconds; nothing for a date or anything else.
std::optional<std::chrono::seconds> retryAfterSeconds(std::string_view value);

}  // namespace orvale::cli::bulk
