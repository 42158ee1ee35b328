#include "server/log.h"

#include <ctime>
#include <system_error>
#include <utility>

#include "base/text.h"
#include "server/limits.h"
#include "wire/json.h"

namespace orvale::server {
namespace {

struct requestLine {
  std::string Time, Level = "info", Event = "request", Method, Path;
  std::int64_t Status = 0, Bytes = 0, DurationMicros = 0;
  std::string RequestID, Protocol, Key, Peer;
  std::int64_t Addresses = 0;
  std::string Problem;
};

std::span<const cli::jsonField> requestLineFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindField<&requestLine::Time>("time"),
      cli::bindField<&requestLine::Level>("level"),
      cli::bindField<&requestLine::Event>("event"),
      cli::bindField<&requestLine::Method>("method"),
      cli::bindField<&requestLine::Path>("path"),
      cli::bindField<&requestLine::Status>("status"),
      cli::bindField<&requestLine::Bytes>("bytes"),
      cli::bindField<&requestLine::DurationMicros>("duration_us"),
      cli::bindField<&requestLine::RequestID>("request_id"),
      cli::bindField<&requestLine::Protocol>("protocol"),
      cli::bindField<&requestLine::Key>("key", true),
      cli::bindField<&requestLine::Peer>("peer"),
      cli::bindField<&requestLine::Addresses>("addresses"),
      cli::bindField<&requestLine::Problem>("problem", true),
  };
  return fields;
}

struct eventRecord {
  std::string Time, Level, Event, Message;
};

std::span<const cli::jsonField> eventLineFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindField<&eventRecord::Time>("time"),
      cli::bindField<&eventRecord::Level>("level"),
      cli::bindField<&eventRecord::Event>("event"),
      cli::bindField<&eventRecord::Message>("message"),
  };
  return fields;
}

}  // namespace

std::string utcTimestamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Whole seconds and the remainder are split from one count: 1234 ms gives second 1 and ".234Z".
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
  // The reentrant form, as several threads stamp lines at once and gmtime would share one buffer.
  gmtime_r(&seconds, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return std::string(buf, n) + frac;
}

std::string logSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Tests characters, not bytes: "À" is C3 80 in UTF-8, and its second byte alone would look
    // like a C1 control. U+0085, stored as C2 85, is one and becomes a single "?".
    const auto r = cli::decodeRune(text, i);
    const bool control = r.value < 0x20 || (r.value >= 0x7f && r.value < 0xa0);
    if (control) {
      out += '?';
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

namespace {

// A request value as one field of a text line: made log-safe, with its blanks (and the "%" that
// escapes them) percent-encoded and an empty value shown as "-", so that no value can add, drop
// or shift a field. Bytes that are not UTF-8 are percent-encoded too: the journal keeps a line
// that holds one as binary data, which a client could use to hide its own request line.
std::string textField(std::string_view text) {
  if (text.empty()) return "-";
  const std::string safe = logSafe(text);
  std::string out;
  for (std::size_t i = 0; i < safe.size();) {
    const auto r = cli::decodeRune(safe, i);
    if (!r.valid || safe[i] == ' ' || safe[i] == '%') {
      for (std::size_t k = i; k < i + r.size; ++k) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(safe[k]));
        out += hex;
      }
    } else {
      out.append(safe, i, r.size);
    }
    i += r.size;
  }
  return out;
}

}  // namespace

// What the log's writer thread works with, all of it its own: it may still be blocked in a
// write when the logWriter is gone.
struct logWriter::queue {
  logFormat format;
  sink out;
  std::mutex mutex;
  // The queue, when started: lines waiting, and lines dropped since the last were written.
  std::size_t maxQueued = 0;
  std::function<void()> onDrop;
  std::string waiting;
  std::size_t writing = 0;  // bytes the writer thread has taken and not yet written
  std::uint64_t dropped = 0;
  bool stopping = false;
  bool done = false;       // the thread has written everything and stopped
  bool abandoned = false;  // finish() left the thread behind, blocked by its reader
  std::condition_variable wake;
  std::condition_variable finished;
};

namespace {

std::string eventLine(logFormat format, std::string_view level, std::string_view event,
                      std::string_view message) {
  const std::string time = utcTimestamp(std::chrono::system_clock::now());
  if (format == logFormat::text) {
    return time + " " + std::string(level) + " " + std::string(event) + ": " + logSafe(message) +
           "\n";
  }
  eventRecord line{time, std::string(level), std::string(event), logSafe(message)};
  return cli::writeRecord(line, eventLineFields(), {}) + "\n";
}

// The writer thread: takes all the lines waiting at once and writes them with one call. It runs
// behind the event loops, so under load it finds more lines each time; and once a line is there
// it gathers more for kLogGather, since loops that often have nothing to do (their requests wait
// for the quota store) would otherwise wake it every few lines, twenty thousand times a second.
// The lines it writes still count towards the bound, and the two buffers it swaps are given the
// bound's size at the start: however long a reader lags, the log holds no more lines than the
// bound, in no more memory than those two buffers, and allocates nothing more for them.
void writeQueued(const std::shared_ptr<logWriter::queue>& q) {
  runBehindLoops();
  std::string lines;
  lines.reserve(q->maxQueued);
  std::unique_lock lock(q->mutex);
  for (;;) {
    q->wake.wait(lock, [&] { return q->stopping || !q->waiting.empty() || q->dropped > 0; });
    if (q->waiting.empty() && q->dropped == 0) break;  // stopping, and all written
    q->wake.wait_for(lock, kLogGather, [&] {
      return q->stopping || q->dropped > 0 || q->waiting.size() >= q->maxQueued / 4;
    });
    lines.clear();
    lines.swap(q->waiting);
    q->writing = lines.size();
    const std::uint64_t dropped = std::exchange(q->dropped, 0);
    lock.unlock();
    if (!lines.empty()) q->out(lines);
    if (dropped > 0) {
      q->out(eventLine(q->format, "warning", "log",
                       "日志写入跟不上，已丢弃 " + std::to_string(dropped) + " 行"));
    }
    lock.lock();
    q->writing = 0;
    q->finished.notify_all();
  }
  q->done = true;
  q->finished.notify_all();
}

}  // namespace

logWriter::logWriter(logFormat format, sink out) : q_(std::make_shared<queue>()) {
  q_->format = format;
  q_->out = std::move(out);
}

logWriter::~logWriter() { finish(std::chrono::steady_clock::time_point::max()); }

void logWriter::finish(std::chrono::steady_clock::time_point deadline) {
  if (!writer_.joinable()) return;
  std::unique_lock lock(q_->mutex);
  q_->stopping = true;
  q_->wake.notify_one();
  const auto stopped = [&] { return q_->done; };
  bool done = true;
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    q_->finished.wait(lock, stopped);
  } else {
    done = q_->finished.wait_until(lock, deadline, stopped);
  }
  q_->abandoned = !done;
  lock.unlock();
  if (done) {
    writer_.join();
  } else {
    writer_.detach();
  }
}

bool logWriter::written() {
  const std::lock_guard lock(q_->mutex);
  return q_->waiting.empty() && q_->writing == 0 && q_->dropped == 0;
}

cli::Status logWriter::startQueue(std::size_t maxQueued, std::function<void()> dropped) {
  const std::lock_guard lock(q_->mutex);
  q_->maxQueued = maxQueued;
  q_->onDrop = std::move(dropped);
  q_->waiting.reserve(maxQueued);
  try {
    writer_ = std::thread([q = q_] { writeQueued(q); });
  } catch (const std::system_error& e) {
    return std::unexpected(cli::Error(std::string("无法创建日志线程: ") + e.what()));
  }
  return {};
}

void logWriter::emit(const std::string& line) {
  std::unique_lock lock(q_->mutex);
  if (!writer_.joinable()) {
    // No queue, or it has finished: the line goes out at once, unless a writer was left behind
    // blocked by its reader, as this line would be.
    const bool abandoned = q_->abandoned;
    lock.unlock();
    if (abandoned) {
      if (q_->onDrop) q_->onDrop();
      return;
    }
    q_->out(line);
    return;
  }
  if (q_->waiting.size() + q_->writing + line.size() > q_->maxQueued) {
    ++q_->dropped;
    lock.unlock();
    q_->wake.notify_one();  // a line longer than the whole queue finds it empty
    if (q_->onDrop) q_->onDrop();
    return;
  }
  const bool first = q_->waiting.empty();
  q_->waiting += line;
  // The writer waits for the first line, then gathers until a quarter of the bound waits.
  const std::size_t quarter = q_->maxQueued / 4;
  const bool filling = q_->waiting.size() >= quarter && q_->waiting.size() - line.size() < quarter;
  lock.unlock();
  if (first || filling) q_->wake.notify_one();
}

void logWriter::request(const requestLog& r) {
  const std::string time = utcTimestamp(std::chrono::system_clock::now());
  if (q_->format == logFormat::text) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fms", r.durationMicros / 1000.0);
    emit(time + " " + textField(r.peer) + " " + r.protocol + " " + textField(r.method) + " " +
         textField(r.path) + " " + std::to_string(r.status) + " " + std::to_string(r.bytes) + " " +
         std::to_string(r.addresses) + " " + duration + " " + r.requestID +
         (r.key.empty() ? "" : " key=" + r.key) +
         (r.problem.empty() ? "" : " problem=" + logSafe(r.problem)) + "\n");
    return;
  }
  requestLine line{.Time = time,
                   .Level = r.status >= 500 ? "error" : "info",
                   .Method = logSafe(r.method),
                   .Path = logSafe(r.path),
                   .Status = r.status,
                   .Bytes = r.bytes,
                   .DurationMicros = r.durationMicros,
                   .RequestID = r.requestID,
                   .Protocol = r.protocol,
                   .Key = r.key,
                   .Peer = logSafe(r.peer),
                   .Addresses = r.addresses,
                   .Problem = logSafe(r.problem)};
  emit(cli::writeRecord(line, requestLineFields(), {}) + "\n");
}

void logWriter::event(std::string_view level, std::string_view event, std::string_view message) {
  emit(eventLine(q_->format, level, event, message));
}

}  // namespace orvale::server
