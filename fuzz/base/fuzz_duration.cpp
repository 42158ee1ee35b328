// parseDuration on any text, and durationText read back to the same value.
#include <cstring>

#include "base/duration.h"
#include "fuzz.h"

using namespace orvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  if (const auto d = cli::parseDuration(text)) {
    const std::string canonical = cli::durationText(*d);
    const auto again = cli::parseDuration(canonical);
    fuzz::check(again && *again == *d, "durationText of a parsed duration reads back", canonical,
                text);
  }
  // The first eight bytes as a duration of any value, including the extremes.
  if (size >= 8) {
    cli::duration d;
    std::memcpy(&d, data, sizeof d);
    const std::string canonical = cli::durationText(d);
    const auto again = cli::parseDuration(canonical);
    fuzz::check(again && *again == d, "durationText reads back", canonical);
  }
  return 0;
}
