#include "server/log.h"

#include <ctime>

#include "base/text.h"
#include "wire/json.h"

namespace orvale::server {
namespace {

struct requestLine {
  std::string Time, Level = "info", Event = "request", Method, Path;
  std::int64_t Status = 0, Bytes = 0, DurationMicros = 0;
  std::string RequestID, Protocol, KeyID, Peer;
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
      cli::bindField<&requestLine::KeyID>("key_id", true),
      cli::bindField<&requestLine::Peer>("peer"),
      cli::bindField<&requestLine::Addresses>("addresses"),
      cli::bindField<&requestLine::Problem>("problem", true),
  };
  return fields;
}

struct eventLine {
  std::string Time, Level, Event, Message;
};

std::span<const cli::jsonField> eventLineFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindField<&eventLine::Time>("time"),
      cli::bindField<&eventLine::Level>("level"),
      cli::bindField<&eventLine::Event>("event"),
      cli::bindField<&eventLine::Message>("message"),
  };
  return fields;
}

}  // namespace

std::string utcTimestamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  std::tm tm{};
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
// or shift a field.
std::string textField(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  for (const char ch : logSafe(text)) {
    if (ch == ' ') {
      out += "%20";
    } else if (ch == '%') {
      out += "%25";
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void logWriter::emit(const std::string& line) {
  const std::lock_guard lock(mutex_);
  out_(line);
}

void logWriter::request(const requestLog& r) {
  const std::string time = utcTimestamp(std::chrono::system_clock::now());
  if (format_ == logFormat::text) {
    char duration[32];
    std::snprintf(duration, sizeof duration, "%.3fms", r.durationMicros / 1000.0);
    emit(time + " " + textField(r.peer) + " " + r.protocol + " " + textField(r.method) + " " +
         textField(r.path) + " " + std::to_string(r.status) + " " + std::to_string(r.bytes) + " " +
         std::to_string(r.addresses) + " " + duration + " " + r.requestID +
         (r.keyID.empty() ? "" : " key=" + r.keyID) +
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
                   .KeyID = r.keyID,
                   .Peer = logSafe(r.peer),
                   .Addresses = r.addresses,
                   .Problem = logSafe(r.problem)};
  emit(cli::writeRecord(line, requestLineFields(), {}) + "\n");
}

void logWriter::event(std::string_view level, std::string_view event, std::string_view message) {
  const std::string time = utcTimestamp(std::chrono::system_clock::now());
  if (format_ == logFormat::text) {
    emit(time + " " + std::string(level) + " " + std::string(event) + ": " + logSafe(message) +
         "\n");
    return;
  }
  eventLine line{time, std::string(level), std::string(event), logSafe(message)};
  emit(cli::writeRecord(line, eventLineFields(), {}) + "\n");
}

}  // namespace orvale::server
