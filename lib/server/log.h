// The service's log: one line per request and per event (start, reload, stop, errors), as JSON
// objects or as text for people, on standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors.h"
#include "server/options.h"

namespace orvale::server {

// What the log says about one answered request.
struct requestLog {
  std::string method;
  std::string path;  // without the query, which holds the looked-up address
  std::int64_t status = 0;
  std::int64_t bytes = 0;  // body bytes sent
  std::int64_t durationMicros = 0;
  std::string requestID;
  std::string protocol;  // "HTTP/1.1", "HTTP/2"
  std::string key;       // the key's label or place in the keys file; empty without a valid key
  std::string peer;
  std::int64_t addresses = 0;
  std::string problem;  // why the service failed it, for a 5xx
};

// The time as RFC 3339 in UTC with milliseconds: "2026-12-15T09:30:00.123Z".
std::string utcTimestamp(std::chrono::system_clock::time_point t);

// Text from a request made safe for a log line: control characters (C0, DEL, C1) become "?", so
// that a crafted path cannot forge or hide lines.
std::string logSafe(std::string_view text);

// How long the log's thread gathers lines after the first one before it writes them.
inline constexpr std::chrono::milliseconds kLogGather{5};

// Writes whole lines to a sink, one line at a time, so that lines from several threads never mix
// (a write of a long line to a pipe may be split, and another thread's line come between).
//
// Once startQueue() has run, lines are handed to a thread of the writer's own and written from
// there, several at a time: a reader of the log that is slow or stalled (a full pipe, a busy
// journald) then never holds up the event loops. At most `maxQueued` bytes wait; a line that
// finds no room is dropped and counted, and the count goes to the log as a line of its own once
// the lines before it are written. The lines the thread is writing count towards `maxQueued`
// until they are written, so that the bound is what the queue holds in memory. The thread writes
// at most once every kLogGather, sooner when a quarter of the bound waits or the writer stops:
// a line reaches the log at most that much later than it was made.
//
// The writer thread may sit in a write for as long as the reader stalls. The end of the process
// never waits for it past finish()'s deadline: what the thread uses is its own (the sink, a copy,
// must not refer to anything that ends with the writer), so it is left behind, still blocked,
// as the process exits.
class logWriter {
 public:
  using sink = std::function<void(std::string_view line)>;  // gets the line(s) with their "\n"
  logWriter(logFormat format, sink out);
  // Waits for the queue's lines to be written (see finish()).
  ~logWriter();
  logWriter(const logWriter&) = delete;
  logWriter& operator=(const logWriter&) = delete;

  // `dropped` is called (on any thread) for each line that found no room.
  cli::Status startQueue(std::size_t maxQueued, std::function<void()> dropped);

  void request(const requestLog& r);
  // level: "info", "warning" or "error"; event: "start", "reload", "stop", ...
  void event(std::string_view level, std::string_view event, std::string_view message);

  // Whether every queued line has been written (always, without a queue).
  bool written();
  // Stops the queue's thread once it has written what waits, or at `deadline`, whichever comes
  // first; a thread still blocked by its reader then is left behind, with its lines. Lines
  // logged afterwards go to the sink directly. The destructor does this without a deadline.
  void finish(std::chrono::steady_clock::time_point deadline);

  struct queue;

 private:
  void emit(const std::string& line);

  std::shared_ptr<queue> q_;  // shared with the writer thread, which may outlive this
  std::thread writer_;
};

}  // namespace orvale::server
