// The SQLite quota store: one row per key with today's count and the current rate window.
//
// Durability: the database runs in WAL mode with synchronous=NORMAL. A charge's transaction is
// committed (written to the WAL file) before the answer that reports it is sent, so a crash of
// the process, kill -9 included, loses no answered charge; only a crash of the whole machine may
// lose the last commits, which the operating system had not yet written to disk.
#include <sqlite3.h>

#include <chrono>
#include <mutex>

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

std::int64_t epochMillis(wallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct statement {
  sqlite3_stmt* s = nullptr;
  ~statement() { sqlite3_finalize(s); }
};

class SQLiteStore : public QuotaStore {
 public:
  SQLiteStore(std::string path, limitSettings settings)
      : path_(std::move(path)), settings_(settings) {}
  ~SQLiteStore() override { sqlite3_close_v2(db_); }

  Status open() {
    if (sqlite3_open_v2(path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return fail("无法打开");
    }
    // Another process (a second server by mistake, or an operator's sqlite3 shell) may hold the
    // lock for a moment.
    sqlite3_busy_timeout(db_, 2000);
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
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
    };
    for (const auto& [stmt, sql] : prepared) {
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt->s, nullptr) !=
          SQLITE_OK) {
        return fail("无法准备语句");
      }
    }
    return {};
  }

  std::expected<void, refusal> admit(const std::string& key, clock::time_point now) override {
    if (settings_.rateLimit <= 0) return {};
    std::lock_guard<std::mutex> lock(mutex_);
    transaction tx(*this);
    if (!tx.began) return std::unexpected(unavailable());
    const calendarDay today = calendar_.at(now);
    auto row = read(key, today);
    if (!row) return std::unexpected(row.error());
    // A fixed one-minute window opened by the first request after the previous one ran out.
    const std::int64_t nowMs = epochMillis(now);
    if (nowMs - row->windowMs >= 60'000 || nowMs < row->windowMs) {
      row->windowMs = nowMs;
      row->inWindow = 0;
    }
    if (row->inWindow >= settings_.rateLimit) {
      return std::unexpected(rateRefusal(
          settings_, row->used, today, std::chrono::milliseconds(row->windowMs + 60'000 - nowMs)));
    }
    ++row->inWindow;
    if (auto written = write(key, *row); !written) return std::unexpected(written.error());
    if (!tx.commit()) return std::unexpected(unavailable());
    return {};
  }

  std::expected<cli::Quota, refusal> charge(const std::string& key, std::int64_t addresses,
                                            clock::time_point now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    transaction tx(*this);
    if (!tx.began) return std::unexpected(unavailable());
    const calendarDay today = calendar_.at(now);
    auto row = read(key, today);
    if (!row) return std::unexpected(row.error());
    if (settings_.dailyLimit > 0 && row->used + addresses > settings_.dailyLimit) {
      return std::unexpected(quotaRefusal(settings_, row->used, today, now));
    }
    row->used += addresses;
    if (auto written = write(key, *row); !written) return std::unexpected(written.error());
    if (!tx.commit()) return std::unexpected(unavailable());
    return quotaFor(settings_, row->used, today);
  }

  std::expected<cli::Quota, refusal> peek(const std::string& key, clock::time_point now) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const calendarDay today = calendar_.at(now);
    auto row = read(key, today);
    if (!row) return std::unexpected(row.error());
    return quotaFor(settings_, row->used, today);
  }

  std::string describe() const override { return "sqlite:" + path_; }

 private:
  // Read and write of one charge in one transaction, so that a second process on the same file
  // cannot slip in between; rolled back unless committed.
  struct transaction {
    SQLiteStore& store;
    bool began = false;
    bool done = false;
    explicit transaction(SQLiteStore& s) : store(s), began(s.step(s.begin_)) {}
    bool commit() { return done = store.step(store.commit_); }
    ~transaction() {
      if (began && !done) store.step(store.rollback_);
    }
  };

  bool step(statement& st) {
    const int rc = sqlite3_step(st.s);
    sqlite3_reset(st.s);
    return rc == SQLITE_DONE;
  }

  struct usage {
    std::int64_t day = 0;
    std::int64_t used = 0;
    std::int64_t windowMs = 0;
    std::int64_t inWindow = 0;
  };

  Status fail(std::string_view what) const {
    return std::unexpected(Error("SQLite 状态库 " + path_ + " " + std::string(what) + ": " +
                                 (db_ ? sqlite3_errmsg(db_) : "out of memory")));
  }

  refusal unavailable() const {
    return storeUnavailable("sqlite " + path_ + ": " + sqlite3_errmsg(db_));
  }

  // The key's row as of `today`: a count from an earlier day reads as 0.
  std::expected<usage, refusal> read(const std::string& key, const calendarDay& today) {
    sqlite3_reset(select_.s);
    sqlite3_bind_text(select_.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    usage u;
    const int rc = sqlite3_step(select_.s);
    if (rc == SQLITE_ROW) {
      u = {sqlite3_column_int64(select_.s, 0), sqlite3_column_int64(select_.s, 1),
           sqlite3_column_int64(select_.s, 2), sqlite3_column_int64(select_.s, 3)};
    } else if (rc != SQLITE_DONE) {
      return std::unexpected(unavailable());
    }
    sqlite3_reset(select_.s);
    if (u.day != today.number) {
      u.day = today.number;
      u.used = 0;
    }
    return u;
  }

  std::expected<void, refusal> write(const std::string& key, const usage& u) {
    sqlite3_reset(upsert_.s);
    sqlite3_bind_text(upsert_.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(upsert_.s, 2, u.day);
    sqlite3_bind_int64(upsert_.s, 3, u.used);
    sqlite3_bind_int64(upsert_.s, 4, u.windowMs);
    sqlite3_bind_int64(upsert_.s, 5, u.inWindow);
    const int rc = sqlite3_step(upsert_.s);
    sqlite3_reset(upsert_.s);
    if (rc != SQLITE_DONE) return std::unexpected(unavailable());
    return {};
  }

  std::string path_;
  limitSettings settings_;
  localCalendar calendar_;
  sqlite3* db_ = nullptr;
  statement begin_, commit_, rollback_, select_, upsert_;
  // One connection, one writer at a time: SQLite serialises writers anyway, and the work per
  // charge is a few microseconds.
  std::mutex mutex_;
};

}  // namespace

std::expected<std::unique_ptr<QuotaStore>, Error> openSQLiteStore(const std::string& path,
                                                                  limitSettings settings) {
  auto store = std::make_unique<SQLiteStore>(path, settings);
  if (auto opened = store->open(); !opened) return std::unexpected(opened.error());
  return store;
}

}  // namespace orvale::server
