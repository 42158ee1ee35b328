// When data was made, as the log, the start-up line and the answers' headers write it.
#pragma once

#include <string>

namespace orvale::server {

// A time in seconds since the epoch as UTC text: the day ("2026-06-05"), or with `withTime` the
// RFC 3339 second ("2026-06-05T13:00:00Z").
std::string utcDate(long long seconds, bool withTime = false);

}  // namespace orvale::server
