// The progress line on a terminal's standard error: addresses done of the total, rate, time
// left, and a wait the service asked for. Rewritten in place, at most a few times a second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/io.h"
#include "bulk/pool.h"

namespace orvale::cli::bulk {

// What the line says about waiting: until when every request waits, how long the run has
// waited so far (not counted as work in the rate), and whether for a service that is away
// (rather than a rate limit).
struct pauseView {
  clock::time_point until{};
  clock::duration waited{};
  bool unavailable = false;
};

class progressLine {
 public:
  // A line that writes nothing unless `enabled`. `total` is known when every input is a file.
  progressLine(writer err, bool enabled, std::optional<std::uint64_t> total,
               clock::time_point start);

  // Shows `done` addresses, unless the line was drawn less than 200 ms ago.
  void update(std::uint64_t done, const pauseView& pause);
  bool enabled() const { return enabled_; }
  // Removes the line, so that what follows starts on a clean one.
  void clear();

  // The text of the line (without the carriage return and erase), for `now`.
  std::string text(std::uint64_t done, const pauseView& pause, clock::time_point now) const;

 private:
  writer err_;
  bool enabled_;
  std::optional<std::uint64_t> total_;
  clock::time_point start_;
  clock::time_point drawn_{};
  bool shown_ = false;
};

// "3分12秒", "1小时05分", "12秒".
std::string spanText(std::chrono::seconds s);
// A pause: spanText, rounded up to whole seconds, or "250毫秒" below one.
std::string pauseText(std::chrono::milliseconds ms);

}  // namespace orvale::cli::bulk
