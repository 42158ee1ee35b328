#include "server/calendar.h"

#include <unicode/ucal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/text.h"

namespace orvale::server {
namespace {

// Zone names are ASCII; anything else is no zone.
std::optional<std::u16string> widen(std::string_view name) {
  std::u16string out;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    out += static_cast<char16_t>(c);
  }
  return out;
}

std::string narrow(const UChar* text, std::int32_t n) {
  std::string out;
  for (std::int32_t i = 0; i < n; ++i) out += static_cast<char>(text[i]);
  return out;
}

// What follows ".../zoneinfo/" in a path, or the text as it is.
std::string afterZoneinfo(std::string text) {
  constexpr std::string_view marker = "zoneinfo/";
  if (const auto at = text.find(marker); at != std::string::npos) {
    text = text.substr(at + marker.size());
  }
  return text;
}

struct calendarCloser {
  void operator()(UCalendar* c) const { ucal_close(c); }
};

wallClock::time_point fromMillis(UDate ms) {
  return wallClock::time_point(std::chrono::duration_cast<wallClock::duration>(
      std::chrono::duration<double, std::milli>(ms)));
}

// The day of `now` in `zone`, asking ICU's calendar: midnights where the zone has them, the later
// instant where a change of offset skips midnight (the day then starts when the clocks go on).
calendarDay dayIn(const std::string& zone, wallClock::time_point now) {
  const std::u16string id = widen(zone).value_or(u"UTC");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCalendar, calendarCloser> cal(ucal_open(
      id.data(), static_cast<std::int32_t>(id.size()), "en_US_POSIX", UCAL_GREGORIAN, &status));
  if (U_FAILURE(status)) return {};
  const auto field = [&](UCalendarDateFields f) { return ucal_get(cal.get(), f, &status); };
  const auto midnight = [&](int year, int month, int day) {
    ucal_setDateTime(cal.get(), year, month, day, 0, 0, 0, &status);
    ucal_set(cal.get(), UCAL_MILLISECOND, 0);
    return ucal_getMillis(cal.get(), &status);
  };
  ucal_setMillis(
      cal.get(),
      static_cast<UDate>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()),
      &status);
  const int year = field(UCAL_EXTENDED_YEAR), month = field(UCAL_MONTH), day = field(UCAL_DATE);
  calendarDay out;
  using namespace std::chrono;
  out.number =
      sys_days(year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month + 1)),
                              std::chrono::day(unsigned(day))})
          .time_since_epoch()
          .count();
  out.start = fromMillis(midnight(year, month, day));
  const UDate end = midnight(year, month, day + 1);
  out.end = fromMillis(end);
  ucal_setMillis(cal.get(), end, &status);
  const int offsetMinutes = (field(UCAL_ZONE_OFFSET) + field(UCAL_DST_OFFSET)) / 60'000;
  const int away = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d %c%02d:%02d",
                field(UCAL_EXTENDED_YEAR), field(UCAL_MONTH) + 1, field(UCAL_DATE),
                field(UCAL_HOUR_OF_DAY), field(UCAL_MINUTE), offsetMinutes < 0 ? '-' : '+',
                away / 60, away % 60);
  out.resetAt = text;
  if (U_FAILURE(status)) return {};
  return out;
}

}  // namespace

std::expected<std::string, Error> canonicalZone(std::string_view name) {
  const auto refused = [&] {
    return std::unexpected(Error("未知的时区 " + cli::quote(name.substr(0, 100)) +
                                 "：应为时区数据库中的名称，如 Asia/Shanghai 或 UTC"));
  };
  const auto id = widen(name);
  if (name.empty() || name.size() > 100 || !id) return refused();
  UChar canonical[128];
  UBool known = false;
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n =
      ucal_getCanonicalTimeZoneID(id->data(), static_cast<std::int32_t>(id->size()), canonical,
                                  std::size(canonical), &known, &status);
  if (U_FAILURE(status) || !known) return refused();
  return narrow(canonical, n);
}

std::string machineZone(const cli::getenvFunc& getenv) {
  std::string tz = getenv("TZ");
  if (tz.starts_with(':')) tz.erase(0, 1);
  // A file of the zone database, named or linked to ("TZ=:/etc/localtime" is common): its
  // name under zoneinfo/ is the zone's.
  std::string file = tz.starts_with('/') ? tz : tz.empty() ? "/etc/localtime" : "";
  if (file.empty()) return tz;
  std::error_code ec;
  if (const auto real = std::filesystem::canonical(file, ec).string();
      !ec && real.find("zoneinfo/") != std::string::npos) {
    return afterZoneinfo(real);
  }
  // A copy of a zone's file: ICU tells the zone by its content.
  UChar id[128];
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t n = ucal_getHostTimeZone(id, std::size(id), &status);
  if (U_SUCCESS(status) && n > 0) return narrow(id, n);
  std::string line;
  if (std::ifstream in("/etc/timezone"); in && std::getline(in, line) && !line.empty()) {
    return line;
  }
  return "UTC";
}

std::expected<std::string, Error> agreedZone(const std::string& wanted, bool given,
                                             const std::optional<std::string>& recorded,
                                             std::string_view store) {
  if (!recorded) return wanted;
  auto shared = canonicalZone(*recorded);
  if (!shared) {
    return std::unexpected(
        Error::wrap("状态库 " + std::string(store) + " 记录的每日额度时区无效: ", shared.error()));
  }
  if (given && *shared != wanted) {
    return std::unexpected(
        Error("--day-zone " + wanted + " 与状态库 " + std::string(store) + " 记录的每日额度时区 " +
              *shared + " 不一致：共用一个状态库的实例须在同一时区结束一天；请改用 --day-zone " +
              *shared + "，或先删去状态库中记录的时区（见 orvale-server(8)）"));
  }
  return *shared;
}

localCalendar::localCalendar()
    : localCalendar(canonicalZone(machineZone([](std::string_view name) {
                      const char* v = std::getenv(std::string(name).c_str());
                      return std::string(v ? v : "");
                    })).value_or("UTC")) {}

localCalendar::localCalendar(std::string zone) : zone_(std::move(zone)) {}

void localCalendar::setZone(std::string zone) {
  std::lock_guard<std::mutex> lock(mutex_);
  zone_ = std::move(zone);
  cached_ = {};
}

std::string localCalendar::zone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return zone_;
}

calendarDay localCalendar::at(wallClock::time_point now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cached_.start > now || now >= cached_.end) {
    cached_ = dayIn(zone_, now);
    // Where a change of offset skips midnight, the day starts later than the instant asked
    // about; that instant is answered but not kept.
    if (cached_.start > now) {
      calendarDay once = cached_;
      cached_ = {};
      return once;
    }
  }
  return cached_;
}

}  // namespace orvale::server
