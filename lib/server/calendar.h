// The day that a daily allowance counts: it ends at midnight in one named time zone, the same for
// every process that shares a store, whatever zone each machine is set to.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/io.h"

namespace orvale::server {

using cli::Error;
using wallClock = std::chrono::system_clock;

// A zone name as the time-zone database knows it ("Asia/Shanghai", "UTC"), in its canonical
// spelling, so that two names of one zone compare equal ("Asia/Chongqing" gives "Asia/Shanghai").
// Unknown names and POSIX rule strings ("CST-8") are refused.
std::expected<std::string, Error> canonicalZone(std::string_view name);

// The machine's zone: TZ when set (":Asia/Shanghai" and a path under a zoneinfo folder too),
// else what /etc/localtime links to, else /etc/timezone; "UTC" when none says.
std::string machineZone(const cli::getenvFunc& getenv);

// Which zone a run asks for: the canonical name; given when --day-zone named it (else it is the
// machine's, and gives way to one a shared store records). An empty name: the machine's.
struct dayZoneChoice {
  std::string zone;
  bool given = false;
};

// The zone a store shared by several processes counts its days in. The first process to open the
// store records its zone there (`recorded` empty); later ones take the recorded one, and one
// whose --day-zone (`given`) names another refuses to start, naming both. `store` names the store
// for the message.
std::expected<std::string, Error> agreedZone(const std::string& wanted, bool given,
                                             const std::optional<std::string>& recorded,
                                             std::string_view store);

// One calendar day in the zone: its number (days since the epoch of its date, changing exactly at
// the zone's midnight), when it starts and ends, and its end as the quota shows it.
struct calendarDay {
  std::int64_t number = 0;
  wallClock::time_point start{}, end{};
  std::string resetAt;  // "2025-01-01 00:00 +08:00"
};

// The day of an instant in one zone, worked out once per day and then kept. Safe for concurrent
// use; the zone is set before the calendar is first asked.
class localCalendar {
 public:
  localCalendar();  // the zone the process's TZ, or the machine, is set to
  explicit localCalendar(std::string zone);

  calendarDay at(wallClock::time_point now) const;
  void setZone(std::string zone);
  std::string zone() const;

 private:
  mutable std::mutex mutex_;
  std::string zone_;
  mutable calendarDay cached_;  // empty (start == end) until the first call
};

}  // namespace orvale::server
