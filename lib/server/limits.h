// Per-key usage: the daily allowance counted in addresses and the per-minute request rate, kept
// by a quota store. Three stores share one interface: in memory (one process, forgotten on
// restart), SQLite (one machine, survives restarts) and Redis (several replicas, one allowance).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/errors.h"
#include "base/io.h"
#include "server/calendar.h"
#include "wire/records.h"

namespace orvale::server {

using cli::Error;
using cli::Status;

struct limitSettings {
  std::int64_t dailyLimit = 10000;  // addresses per key and local day; 0 means unlimited
  std::int64_t rateLimit = 600;     // requests per key and minute; 0 means unlimited
};

// A key's quota as its answer shows it, and where the key stands in its minute and day, which
// the rate headers tell and the answer's quota member does not.
struct keyQuota : cli::Quota {
  std::int64_t minuteUsed = 0;                     // requests counted in the current minute
  std::chrono::milliseconds minuteLeft{0};         // until the current minute's count starts again
  std::chrono::system_clock::time_point dayEnd{};  // when `used` starts again at 0
};

// Why a request was turned away, and how long until trying again makes sense.
struct refusal {
  enum class kind { rateLimited, quotaExceeded, unavailable };
  kind why = kind::rateLimited;
  std::int64_t retryAfterSeconds = 0;
  keyQuota quota;      // the caller's quota as it stands, for the message
  std::string detail;  // unavailable: what went wrong with the store, for the log
};

// Deadlines are local and kept on this clock, which no step of the wall clock moves.
using steadyClock = std::chrono::steady_clock;

// The quota a key has with `used` addresses charged today; the minute's standing is the store's
// to fill in.
keyQuota quotaFor(const limitSettings& s, std::int64_t used, const calendarDay& today);
// `q` with `requests` counted in a minute that has `left` to run.
keyQuota inMinute(keyQuota q, std::int64_t requests, std::chrono::milliseconds left);
// Refusals with the Retry-After they need.
refusal rateRefusal(const limitSettings& s, std::int64_t used, const calendarDay& today,
                    wallClock::duration untilNextWindow);
refusal quotaRefusal(const limitSettings& s, std::int64_t used, const calendarDay& today,
                     wallClock::time_point now);
refusal storeUnavailable(std::string detail);

// How long a request waits for its quota store: past this deadline its answer is no longer
// wanted, and a store that gets to the call later counts and charges nothing.
inline constexpr std::chrono::milliseconds kQuotaDeadline{300};
// What the HTTP layer allows beyond the deadline for the store's answer to come back before it
// answers 503 on its own.
inline constexpr std::chrono::milliseconds kQuotaGrace{200};

// One request's quota check: the per-minute rate and the daily charge together, in one call.
struct quotaCall {
  std::string key;                     // the key's id (keyring::id)
  std::int64_t addresses = 0;          // to charge; a peek charges nothing
  bool peek = false;                   // the quota as it stands, counting nothing
  wallClock::time_point now{};         // what the day and the minute are counted by
  steadyClock::time_point deadline{};  // see kQuotaDeadline
  limitSettings limits{};              // the key's plan
};

using quotaResult = std::expected<keyQuota, refusal>;
// Called exactly once per call, on whichever thread the store completes on, possibly before
// submit() returns.
using quotaDone = std::function<void(quotaResult)>;

// Where usage is kept. Keys are named by their id (keyring::id), so that counts survive a reload
// of the keys and a change of plan: each call carries the limits of its key's plan, and a new
// plan applies from the key's next call to the count it has. Every method is safe for
// concurrent use.
//
// A call counts the request against the key's per-minute rate (refused once the minute's budget
// is spent; a refused request is not counted, so a client that backs off gets through again),
// then charges its addresses to the daily allowance (a request that does not fit is refused
// whole and charges nothing, also when requests race) and gives the quota after the charge.
// A call that the store reaches after its deadline changes nothing and is refused as
// unavailable. No store blocks the caller: a store with I/O completes on a thread of its own.
class quotaStore {
 public:
  using clock = wallClock;
  virtual ~quotaStore() = default;

  virtual void submit(quotaCall call, quotaDone done) = 0;

  // Gives back a charge whose answer was given up on after the store had made it (its result
  // came later than kQuotaGrace after the deadline). Best effort; never blocks.
  virtual void refund(const quotaCall& call) = 0;

  // Why lookups cannot be served now, empty while they can: what the store's calls last got
  // (an error of the store, or no answer by their deadline), or a connection that is down.
  // Contention that calls ride out within their deadline is no reason. Never waits.
  virtual std::string unready() const { return {}; }
  bool ready() const { return unready().empty(); }

  // Something the operator should know about the store, found when it was opened (e.g. a Redis
  // that keeps nothing across a restart); empty when all is well.
  virtual std::string warning() const { return {}; }

  // What the start-up line says about the store ("memory", "sqlite:/var/lib/…", "redis://…").
  virtual std::string describe() const = 0;

  // The zone whose midnight ends the day, as the store agreed it.
  virtual std::string dayZone() const = 0;

  // submit(), waiting for the answer: for tests, benchmarks and tools, never on an event loop.
  quotaResult check(quotaCall call);
};

// What a store's calls last got: a fault (the store failed or refused a call, or left it
// unanswered past its deadline) stands until a call, or a probe made like one, succeeds. Safe for
// concurrent use; fine() costs one atomic load while nothing is wrong.
class storeHealth {
 public:
  void fault(std::string why);
  void fine();
  bool faulty() const { return faulty_.load(std::memory_order_relaxed); }
  // The last fault's text; empty while fine.
  std::string why() const;

 private:
  std::atomic<bool> faulty_{false};
  mutable std::mutex mutex_;
  std::string why_;
};

// Usage in this process's memory, forgotten when it exits: for tests, benchmarks and throwaway
// runs (--state memory).
class memoryStore : public quotaStore {
 public:
  explicit memoryStore(dayZoneChoice zone = {});

  // Completes at once, on the caller's thread.
  void submit(quotaCall call, quotaDone done) override;
  void refund(const quotaCall& call) override;
  std::string describe() const override { return "memory"; }
  std::string dayZone() const override { return calendar_.zone(); }

  // Counts a request against the key's minute: how many the minute holds now and how long it
  // has to run, or the refusal once it is spent.
  std::expected<std::pair<std::int64_t, std::chrono::milliseconds>, refusal> admit(
      const std::string& key, const limitSettings& limits, wallClock::time_point now);
  std::expected<keyQuota, refusal> charge(const std::string& key, std::int64_t addresses,
                                          const limitSettings& limits, wallClock::time_point now);
  std::expected<keyQuota, refusal> peek(const std::string& key, const limitSettings& limits,
                                        wallClock::time_point now);

 private:
  struct account {
    std::int64_t day = -1;  // local calendar day the allowance counts for (days since epoch)
    std::int64_t used = 0;
    wallClock::time_point windowStart{};
    std::int64_t inWindow = 0;
  };

  localCalendar calendar_;
  std::mutex mutex_;
  std::unordered_map<std::string, account> accounts_;
};

// Called by a store's own thread as it starts: on a busy machine, a store thread that wakes does
// not take the processor from an event loop, but runs when one is free or at the loop's turn
// (SCHED_BATCH). So while the loops are busy, the calls that reach the store meanwhile wait
// together and are applied as one transaction or script; on an idle machine it runs at once.
// Left as it is when the service runs under another policy (a real-time one, say).
void runBehindLoops();

// Installs the process's SIGBUS handler, which turns a fault in the SQLite store's mapped file
// (the -shm file made immutable, truncated, or on a failing disk) into an error of the store's
// call instead of the end of the process; other bus errors keep their default action. Main calls
// it, as it sets up the process's other signals.
void guardMappedFiles();

// What the opener does with a store: a service counts in it; a report (orvale-server usage)
// only reads, and so records nothing, not even the day's zone, which stays the first service's
// to record.
enum class storeAccess { readWrite, readOnly };

// A SQLite database file (WAL): one machine, survives restarts. Read-only, a missing file is an
// error rather than a new store.
std::expected<std::unique_ptr<quotaStore>, Error> openSQLiteStore(
    const std::string& path, dayZoneChoice zone = {}, storeAccess access = storeAccess::readWrite);

// A Redis server shared by replicas: "redis://HOST:PORT[/DB]". The password, if any, comes from
// the environment variable ORVALE_SERVER_REDIS_PASSWORD.
std::expected<std::unique_ptr<quotaStore>, Error> openRedisStore(
    const std::string& url, const cli::getenvFunc& getenv, std::size_t connections,
    dayZoneChoice zone = {}, storeAccess access = storeAccess::readWrite);

// The store that --state names: "memory", "sqlite:PATH", "redis://…", or empty for the default
// SQLite file under the service's state folder ($STATE_DIRECTORY, $XDG_STATE_HOME/orvale-server
// or ~/.local/state/orvale-server), which is created.
std::expected<std::unique_ptr<quotaStore>, Error> openQuotaStore(
    std::string_view where, const cli::getenvFunc& getenv, std::size_t connections,
    dayZoneChoice zone = {}, storeAccess access = storeAccess::readWrite);

}  // namespace orvale::server
