// Durations: a signed 64-bit count of nanoseconds, with the text form users type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace orvale::cli {

using duration = std::int64_t;  // nanoseconds

inline constexpr duration kSecond = 1'000'000'000;
inline constexpr duration defaultTimeout = 10 * kSecond;

// Reads a duration such as "10s", "1h30m" or "-1.5ms". The text is taken as it is, untrimmed.
std::expected<duration, Error> parseDuration(std::string_view text);

// The canonical text of a duration ("0s", "1.5µs", "1h0m0.5s"); parseDuration reads it back.
std::string durationText(duration d);

}  // namespace orvale::cli
