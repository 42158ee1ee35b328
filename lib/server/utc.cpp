#include "server/utc.h"

#include <ctime>

namespace orvale::server {

std::string utcDate(long long seconds, bool withTime) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  return std::string(buf,
                     std::strftime(buf, sizeof buf, withTime ? "%Y-%m-%dT%H:%M:%SZ" : "%F", &tm));
}

}  // namespace orvale::server
