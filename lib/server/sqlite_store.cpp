// The SQLite quota store: one row per key with today's count and the current rate window.
//
// A writer thread of its own does all the work: the calls that arrived while it was busy are
// applied together in one transaction (group commit), and each is answered once that transaction
// has committed. A call whose deadline has passed when the writer gets to it changes nothing and
// is refused; while another process holds the file's write lock, the writer waits only until the
// earliest deadline among its calls. The queue of waiting calls is bounded: past it a call is
// refused at once.
//
// Durability: the database runs in WAL mode with synchronous=NORMAL. A charge's transaction is
// committed (written to the WAL file) before the answer that reports it is sent, so a crash of
// the process, kill -9 included, loses no answered charge; only a crash of the whole machine may
// lose the last commits, which the operating system had not yet written to disk. A crash between
// a commit and its answers leaves that transaction's charges counted without an answer: at most
// one transaction's calls (kBatch).
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/limits.h"

namespace orvale::server {
namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS usage ("
    "  key TEXT PRIMARY KEY,"        // the key's id: the hex SHA-256 of the key, never the key
    "  day INTEGER NOT NULL,"        // local calendar day the count belongs to (days since epoch)
    "  used INTEGER NOT NULL,"       // addresses charged that day
    "  window_ms INTEGER NOT NULL,"  // start of the rate window, ms since the epoch
    "  in_window INTEGER NOT NULL"   // requests admitted in that window
    ")";
// What the processes sharing the file agree on, and what a probe writes.
constexpr const char* kSettingsSchema =
    "CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT NOT NULL)";

// How often the writer looks whether the path still names the file it has open.
constexpr std::chrono::seconds kFileCheck{1};

// Calls waiting for the writer at most; more are refused with 503 at once.
constexpr std::size_t kQueueBound = 4096;
// Calls in one transaction at most.
constexpr std::size_t kBatch = 256;
// How long a batch of refunds alone waits for another process's write lock before the writer
// looks at its queue again.
constexpr std::chrono::milliseconds kRefundPatience{50};
// How often an idle writer whose calls last failed writes a probe, to learn that the file
// takes writes again while no calls come (a balancer sends none to a replica it holds unready).
constexpr std::chrono::milliseconds kProbeEvery{100};

// Creates the database file, when missing, for its owner only (0600), or for its group to read
// too (0640) where the folder is set-group-ID, the sign of a folder shared with a group on
// purpose. SQLite gives the -wal and -shm files the database file's permissions. Anything else
// that goes wrong here is left for SQLite's open to report.
void createPrivately(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat dir {};
  const mode_t mode = ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISGID) ? 0640 : 0600;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) ::close(fd);
}

// The WAL index (the -shm file) is shared memory, mapped: a fault in it (the file made
// immutable, truncated under the map, on a disk gone bad) raises SIGBUS in whichever SQLite call
// touches it. The writer's steps run under a guard that turns the fault into kMappedFault; the
// connection is then given up, since SQLite's state in it is unknown, and nothing of SQLite is
// called on it again. SQLite holds no lock of the process's own (mutex, allocator) while it
// reads and writes the map: the connection is the writer's alone (SQLITE_OPEN_NOMUTEX).
constexpr int kMappedFault = -1;
thread_local sigjmp_buf* tFaultGuard = nullptr;

void onBusError(int sig, siginfo_t*, void*) {
  if (tFaultGuard != nullptr) siglongjmp(*tFaultGuard, 1);
  // Not a guarded call's: the default action, as without this handler.
  ::signal(sig, SIG_DFL);
}

// Declared by the leak checker of sanitizer builds; null without one.
extern "C" void __lsan_ignore_object(const void* p) __attribute__((weak));

// A SQLite call under the guard. The signal mask is not saved (that costs a system call per
// step): after a fault SIGBUS is unblocked by hand.
template <class F>
int guarded(F call) {
  sigjmp_buf here;
  if (sigsetjmp(here, 0) != 0) {
    tFaultGuard = nullptr;
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    return kMappedFault;
  }
  tFaultGuard = &here;
  const int rc = call();
  tFaultGuard = nullptr;
  return rc;
}

int guardedStep(sqlite3_stmt* s) {
  return guarded([s] { return sqlite3_step(s); });
}

std::int64_t epochMillis(wallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct statement {
  sqlite3_stmt* s = nullptr;
  ~statement() { sqlite3_finalize(s); }
};

class sqliteStore : public quotaStore {
 public:
  sqliteStore(std::string path, dayZoneChoice zone, storeAccess access)
      : access_(access), path_(std::move(path)), zone_(std::move(zone)) {}
  ~sqliteStore() override {
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) writer_.join();
    // Closing checkpoints the log into the file, through the map.
    for (statement* st : {&begin_, &commit_, &rollback_, &select_, &upsert_, &probe_}) {
      sqlite3_finalize(st->s);
      st->s = nullptr;
    }
    if (db_ != nullptr) guarded([this] { return sqlite3_close_v2(db_); });
  }

  Status open() {
    const bool reading = access_ == storeAccess::readOnly;
    if (!reading) createPrivately(path_);
    if (sqlite3_open_v2(
            path_.c_str(), &db_,
            SQLITE_OPEN_READWRITE | (reading ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX,
            nullptr) != SQLITE_OK) {
      return fail("无法打开");
    }
    // Another process (a second replica on the same file, or an operator's sqlite3 shell) may
    // hold the lock for a moment; setting up waits for it up to two seconds.
    sqlite3_busy_timeout(db_, 2000);
    for (const char* sql :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema, kSettingsSchema}) {
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("无法初始化");
    }
    const std::pair<statement*, const char*> prepared[] = {
        {&select_, "SELECT day, used, window_ms, in_window FROM usage WHERE key = ?1"},
        {&begin_, "BEGIN IMMEDIATE"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&upsert_,
         "INSERT INTO usage (key, day, used, window_ms, in_window) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(key) DO UPDATE SET day = ?2, used = ?3, window_ms = ?4, in_window = ?5"},
        {&probe_,
         "INSERT INTO settings (name, value) VALUES ('probed', ?1) "
         "ON CONFLICT(name) DO UPDATE SET value = ?1"},
    };
    for (const auto& [stmt, sql] : prepared) {
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt->s, nullptr) !=
          SQLITE_OK) {
        return fail("无法准备语句");
      }
    }
    if (auto agreed = agreeZone(); !agreed) return agreed;
    struct stat file {};
    if (::stat(path_.c_str(), &file) != 0) return fail("无法查看");
    fileDevice_ = file.st_dev;
    fileInode_ = file.st_ino;
    nextFileCheck_ = steadyClock::now() + kFileCheck;
    // From now on, waiting for the lock ends at the earliest deadline of the calls at hand.
    sqlite3_busy_handler(db_, onBusy, this);
    try {
      writer_ = std::thread([this] { writerLoop(); });
    } catch (const std::system_error& e) {
      return std::unexpected(Error(std::string("无法创建 SQLite 写线程: ") + e.what()));
    }
    return {};
  }

  void submit(quotaCall call, quotaDone done) override {
    bool taken = false, first = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (!stopping_ && queue_.size() < kQueueBound) {
        first = queue_.empty();
        queue_.push_back({std::move(call), std::move(done)});
        taken = true;
      }
    }
    if (first) wakeWriter();
    if (!taken)
      done(std::unexpected(storeUnavailable("sqlite " + path_ + ": too many calls waiting")));
  }

  void refund(const quotaCall& call) override {
    if (call.peek || call.addresses <= 0) return;
    quotaCall back = call;
    back.addresses = -call.addresses;
    back.peek = false;
    back.deadline = steadyClock::time_point::max();
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (stopping_) return;
      first = queue_.empty();
      queue_.push_back({std::move(back), nullptr});
    }
    if (first) wakeWriter();
  }

  std::string unready() const override { return health_.why(); }

  std::string describe() const override { return "sqlite:" + path_; }
  std::string dayZone() const override { return calendar_.zone(); }

 private:
  struct pending {
    quotaCall call;
    quotaDone done;  // null for a refund
  };

  // The writer sleeps only on an empty queue, so only the call that finds it empty wakes it;
  // and after the lock is let go, so that the writer does not wake only to wait for it.
  void wakeWriter() { wake_.notify_one(); }

  // Stops waiting for another process's write lock once the earliest deadline at hand has
  // passed (or the store is closing); until then looks again every millisecond. Waiting is no
  // fault: two processes on one file wait for each other all the time, and their calls are
  // answered well within their deadlines.
  static int onBusy(void* self, int) {
    auto* s = static_cast<sqliteStore*>(self);
    if (steadyClock::now() >= s->earliest_ || s->stopping_.load()) return 0;
    sqlite3_sleep(1);
    return 1;
  }

  void writerLoop() {
    runBehindLoops();
    std::vector<pending> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(queueMutex_);
        const auto woken = [&] { return stopping_ || !queue_.empty() || !batch.empty(); };
        const bool faulty = health_.faulty();
        if (!wake_.wait_for(lock, faulty ? kProbeEvery : kFileCheck, woken)) {
          lock.unlock();
          checkFile();
          if (faulty && !lost_) probe();
          continue;
        }
        if (stopping_) break;
        while (!queue_.empty() && batch.size() < kBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      applyBatch(batch);
    }
    std::unique_lock<std::mutex> lock(queueMutex_);
    for (auto& p : queue_) batch.push_back(std::move(p));
    queue_.clear();
    lock.unlock();
    for (auto& p : batch) {
      if (p.done) p.done(std::unexpected(storeUnavailable("sqlite " + path_ + ": closing")));
    }
  }

  // Applies what it can of `batch` in one transaction and answers it; calls that could not be
  // tried yet (the file was locked, their deadline has not passed) stay in `batch`. Each key's
  // row is read once and written once per transaction, however many of its calls the batch holds.
  void applyBatch(std::vector<pending>& batch) {
    if (steadyClock::now() >= nextFileCheck_) checkFile();
    if (lost_) {
      for (auto& p : batch) {
        if (p.done) p.done(std::unexpected(storeUnavailable(health_.why())));
      }
      batch.clear();
      return;
    }
    earliest_ = steadyClock::time_point::max();
    for (const auto& p : batch) earliest_ = std::min(earliest_, p.call.deadline);
    // Refunds have no deadline: a batch of refunds alone waits for the lock a short while at a
    // time, so that calls arriving meanwhile are tried (or refused) by their own deadlines.
    if (earliest_ == steadyClock::time_point::max()) {
      earliest_ = steadyClock::now() + kRefundPatience;
    }
    if (!step(begin_)) {
      const bool busy = (lastCode_ & 0xff) == SQLITE_BUSY;
      const refusal why = unavailable();
      const auto now = steadyClock::now();
      std::vector<pending> left;
      bool refused = false;
      for (auto& p : batch) {
        if (busy && p.call.deadline > now) {
          left.push_back(std::move(p));
        } else if (p.done) {
          refused = true;
          p.done(std::unexpected(why));
        }
      }
      if (refused) faulted(busy);
      batch = std::move(left);
      return;
    }
    rows_.clear();
    std::vector<quotaResult> results;
    results.reserve(batch.size());
    for (const auto& p : batch) results.push_back(apply(p.call));
    bool written = true;
    for (const auto& [key, row] : rows_) {
      if (row.changed && !write(key, row)) {
        written = false;
        break;
      }
    }
    if (!written || !step(commit_)) {
      const refusal why = unavailable();
      faulted(false);
      step(rollback_);
      for (auto& p : batch) {
        if (p.done) p.done(std::unexpected(why));
      }
      batch.clear();
      return;
    }
    health_.fine();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].done) batch[i].done(std::move(results[i]));
    }
    batch.clear();
  }

  // The zone of the day, as the processes on the file agree it (agreedZone): the first records
  // its own, which the insert leaves alone once there.
  Status agreeZone() {
    const std::string wanted = zone_.zone.empty() ? calendar_.zone() : zone_.zone;
    statement record, read;
    if (sqlite3_prepare_v2(db_,
                           "INSERT OR IGNORE INTO settings (name, value) VALUES ('day_zone', ?1)",
                           -1, &record.s, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE name = 'day_zone'", -1, &read.s,
                           nullptr) != SQLITE_OK) {
      return fail("无法准备语句");
    }
    sqlite3_bind_text(record.s, 1, wanted.data(), static_cast<int>(wanted.size()), SQLITE_STATIC);
    // A reader leaves the record to the first service.
    if (access_ == storeAccess::readWrite && sqlite3_step(record.s) != SQLITE_DONE) {
      return fail("无法记录每日额度的时区");
    }
    std::optional<std::string> recorded;
    if (sqlite3_step(read.s) == SQLITE_ROW) {
      recorded = reinterpret_cast<const char*>(sqlite3_column_text(read.s, 0));
    }
    auto zone = agreedZone(wanted, zone_.given, recorded, describe());
    if (!zone) return std::unexpected(zone.error());
    calendar_.setZone(*zone);
    return {};
  }

  // Whether the path still names the file the connection has open. One deleted, or replaced by
  // another (renamed over it, restored from a backup), is not reopened: another process may have
  // the old file open still, and the old file's write-ahead log beside the path would be read as
  // the new one's. Calls are refused from then on, until a restart opens what the path names.
  void checkFile() {
    nextFileCheck_ = steadyClock::now() + kFileCheck;
    if (lost_) return;
    struct stat file {};
    std::string what;
    if (::stat(path_.c_str(), &file) != 0) {
      if (errno != ENOENT) return;
      what = "deleted";
    } else if (file.st_dev != fileDevice_ || file.st_ino != fileInode_) {
      what = "replaced by another";
    } else {
      return;
    }
    lost_ = true;
    health_.fault("sqlite " + path_ + ": the file was " + what +
                  " while open; lookups are refused until the service is restarted");
  }

  // A fault in the mapped WAL index: the connection is given up, with its statements (never
  // finalized: that would call into the same state), and calls are refused until a restart.
  bool mappedFault() {
    for (statement* st : {&begin_, &commit_, &rollback_, &select_, &upsert_, &probe_}) {
      st->s = nullptr;
    }
    // Left as it is on purpose: a sanitizer build's leak checker is told so.
    if (__lsan_ignore_object != nullptr) __lsan_ignore_object(db_);
    db_ = nullptr;
    lost_ = true;
    health_.fault("sqlite " + path_ +
                  ": a fault in the file's shared memory map (-shm; SIGBUS: immutable, "
                  "truncated, or a failing disk); lookups are refused until the service is "
                  "restarted");
    return false;
  }

  // Lookups are being refused: for the lock held past their deadline (`busy`), or for the
  // error of the last statement.
  void faulted(bool busy) {
    if (lost_) return;
    health_.fault(busy ? "sqlite " + path_ +
                             ": another process held the write lock past the calls' deadline"
                       : "sqlite " + path_ + ": " + sqlite3_errmsg(db_));
  }

  // Writes and commits what a call would, so that it fails as calls would: the write lock held
  // past a call's deadline, a full disk, an I/O error. Its success ends the fault.
  void probe() {
    earliest_ = steadyClock::now() + kQuotaDeadline;
    if (!step(begin_)) return faulted((lastCode_ & 0xff) == SQLITE_BUSY);
    const std::string now = std::to_string(epochMillis(wallClock::now()));
    sqlite3_bind_text(probe_.s, 1, now.data(), static_cast<int>(now.size()), SQLITE_TRANSIENT);
    if (!step(probe_) || !step(commit_)) {
      faulted(false);
      step(rollback_);
      return;
    }
    health_.fine();
  }

  // One call inside the writer's transaction, on the key's row as the transaction has it.
  quotaResult apply(const quotaCall& call) {
    if (steadyClock::now() > call.deadline) {
      return std::unexpected(storeUnavailable("sqlite " + path_ + ": call past its deadline"));
    }
    const calendarDay today = calendar_.at(call.now);
    auto found = row(call.key);
    if (!found) return std::unexpected(found.error());
    usage& u = **found;
    if (u.day < today.number) {
      // A count from an earlier day reads as 0.
      u.day = today.number;
      u.used = 0;
    } else if (u.day > today.number && call.addresses < 0) {
      // The refund of a charge from a day the row has moved on from: that day's count is gone,
      // and the later day's is not the refund's to lower.
      return quotaFor(call.limits, u.used, today);
    }
    // A call from just before midnight that reaches the writer after one from just after it
    // counts towards the later day, which the row holds, rather than wipe that day's count.
    if (call.peek) {
      const std::int64_t sinceWindow = epochMillis(call.now) - u.windowMs;
      const bool current = sinceWindow >= 0 && sinceWindow < 60'000;
      return inMinute(quotaFor(call.limits, u.used, today), current ? u.inWindow : 0,
                      std::chrono::milliseconds(current ? 60'000 - sinceWindow : 0));
    }
    u.changed = true;
    if (call.addresses < 0) {
      // A refund; the day it belongs to may have ended.
      u.used = std::max<std::int64_t>(u.used + call.addresses, 0);
      return quotaFor(call.limits, u.used, today);
    }
    if (call.limits.rateLimit > 0) {
      // A fixed one-minute window opened by the first request after the previous one ran out.
      const std::int64_t nowMs = epochMillis(call.now);
      if (nowMs - u.windowMs >= 60'000 || nowMs < u.windowMs) {
        u.windowMs = nowMs;
        u.inWindow = 0;
      }
      if (u.inWindow >= call.limits.rateLimit) {
        return std::unexpected(rateRefusal(call.limits, u.used, today,
                                           std::chrono::milliseconds(u.windowMs + 60'000 - nowMs)));
      }
      ++u.inWindow;
    }
    const std::chrono::milliseconds minuteLeft(u.windowMs + 60'000 - epochMillis(call.now));
    // A request refused for the day still counts towards the minute's rate.
    const bool fits =
        call.limits.dailyLimit <= 0 || u.used + call.addresses <= call.limits.dailyLimit;
    if (fits) u.used += call.addresses;
    if (!fits) {
      refusal why = quotaRefusal(call.limits, u.used, today, call.now);
      why.quota = inMinute(why.quota, u.inWindow, minuteLeft);
      return std::unexpected(std::move(why));
    }
    return inMinute(quotaFor(call.limits, u.used, today), u.inWindow, minuteLeft);
  }

  bool step(statement& st) {
    if (lost_) return false;
    lastCode_ = guardedStep(st.s);
    if (lastCode_ == kMappedFault) return mappedFault();
    sqlite3_reset(st.s);
    return lastCode_ == SQLITE_DONE;
  }

  struct usage {
    std::int64_t day = 0;
    std::int64_t used = 0;
    std::int64_t windowMs = 0;
    std::int64_t inWindow = 0;
    bool changed = false;  // to be written before the transaction commits
  };

  Status fail(std::string_view what) const {
    return std::unexpected(Error("SQLite 状态库 " + path_ + " " + std::string(what) + ": " +
                                 (db_ ? sqlite3_errmsg(db_) : "out of memory")));
  }

  refusal unavailable() const {
    if (lost_) return storeUnavailable(health_.why());
    return storeUnavailable("sqlite " + path_ + ": " + sqlite3_errmsg(db_));
  }

  // The key's row in the current transaction: read from the file the first time, then kept in
  // rows_ until the transaction ends. A key without a row starts from zero.
  std::expected<usage*, refusal> row(const std::string& key) {
    if (auto it = rows_.find(key); it != rows_.end()) return &it->second;
    if (lost_) return std::unexpected(unavailable());
    sqlite3_reset(select_.s);
    sqlite3_bind_text(select_.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    usage u;
    const int rc = guardedStep(select_.s);
    if (rc == kMappedFault) {
      mappedFault();
      return std::unexpected(storeUnavailable(health_.why()));
    }
    if (rc == SQLITE_ROW) {
      u = {sqlite3_column_int64(select_.s, 0), sqlite3_column_int64(select_.s, 1),
           sqlite3_column_int64(select_.s, 2), sqlite3_column_int64(select_.s, 3)};
    } else if (rc != SQLITE_DONE) {
      return std::unexpected(unavailable());
    }
    sqlite3_reset(select_.s);
    return &rows_.emplace(key, u).first->second;
  }

  bool write(const std::string& key, const usage& u) {
    if (lost_) return false;
    sqlite3_reset(upsert_.s);
    sqlite3_bind_text(upsert_.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upsert_.s, 2, u.day);
    sqlite3_bind_int64(upsert_.s, 3, u.used);
    sqlite3_bind_int64(upsert_.s, 4, u.windowMs);
    sqlite3_bind_int64(upsert_.s, 5, u.inWindow);
    const int rc = guardedStep(upsert_.s);
    if (rc == kMappedFault) return mappedFault();
    sqlite3_reset(upsert_.s);
    return rc == SQLITE_DONE;
  }

  storeAccess access_;
  std::string path_;
  dayZoneChoice zone_;
  localCalendar calendar_;
  sqlite3* db_ = nullptr;
  statement begin_, commit_, rollback_, select_, upsert_, probe_;
  std::unordered_map<std::string, usage> rows_;  // the writer's, for one transaction
  // Only the writer thread uses the connection once it runs.
  std::thread writer_;
  steadyClock::time_point earliest_{};  // the writer's; read by onBusy on the same thread
  int lastCode_ = SQLITE_OK;            // of the writer's last statement
  storeHealth health_;
  // The writer's: the file the connection opened, and whether the path has stopped naming it.
  dev_t fileDevice_ = 0;
  ino_t fileInode_ = 0;
  steadyClock::time_point nextFileCheck_{};
  bool lost_ = false;
  std::mutex queueMutex_;
  std::condition_variable wake_;
  std::deque<pending> queue_;
  std::atomic<bool> stopping_{false};
};

}  // namespace

void guardMappedFiles() {
  struct sigaction bus {};
  bus.sa_sigaction = onBusError;
  bus.sa_flags = SA_SIGINFO;
  sigemptyset(&bus.sa_mask);
  sigaction(SIGBUS, &bus, nullptr);
}

std::expected<std::unique_ptr<quotaStore>, Error> openSQLiteStore(const std::string& path,
                                                                  dayZoneChoice zone,
                                                                  storeAccess access) {
  auto store = std::make_unique<sqliteStore>(path, std::move(zone), access);
  if (auto opened = store->open(); !opened) return std::unexpected(opened.error());
  return store;
}

}  // namespace orvale::server
