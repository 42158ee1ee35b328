#include "bulk/progress.h"

#include <algorithm>
#include <cstdio>

#include "client/report.h"

namespace orvale::cli::bulk {

std::string spanText(std::chrono::seconds s) {
  const long long n = s.count();
  char buf[48];
  if (n >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld小时%02lld分", n / 3600, n % 3600 / 60);
  } else if (n >= 60) {
    std::snprintf(buf, sizeof buf, "%lld分%02lld秒", n / 60, n % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld秒", n);
  }
  return buf;
}

progressLine::progressLine(writer err, bool enabled, std::optional<std::uint64_t> total,
                           clock::time_point start)
    : err_(std::move(err)), enabled_(enabled), total_(total), start_(start) {}

std::string pauseText(std::chrono::milliseconds ms) {
  if (ms < std::chrono::seconds(1))
    return std::to_string(std::max<long long>(ms.count(), 0)) + "毫秒";
  return spanText(std::chrono::ceil<std::chrono::seconds>(ms));
}

std::string progressLine::text(std::uint64_t done, const pauseView& pause,
                               clock::time_point now) const {
  std::string line = "已完成 " + formatNumber(static_cast<std::int64_t>(done));
  if (total_) line += "/" + formatNumber(static_cast<std::int64_t>(*total_));
  // Time spent waiting for the service is no measure of how fast the rest will go.
  const double seconds = std::chrono::duration<double>(now - start_ - pause.waited).count();
  const double rate = seconds > 0.5 ? static_cast<double>(done) / seconds : 0;
  if (rate > 0) {
    line += " · " + formatNumber(static_cast<std::int64_t>(rate)) + " 个/秒";
    if (total_ && *total_ > done) {
      const auto left = static_cast<long long>(static_cast<double>(*total_ - done) / rate);
      line += " · 预计还需 " + spanText(std::chrono::seconds(left));
    }
  }
  if (pause.until > now) {
    const auto wait = std::chrono::ceil<std::chrono::seconds>(pause.until - now);
    line += pause.unavailable ? " · 服务暂时不可用，" + spanText(wait) + "后重试"
                              : " · 服务限速，等待 " + spanText(wait);
  }
  return line;
}

void progressLine::update(std::uint64_t done, const pauseView& pause) {
  if (!enabled_) return;
  const auto now = clock::now();
  if (shown_ && now - drawn_ < std::chrono::milliseconds(200)) return;
  drawn_ = now;
  shown_ = true;
  (void)err_("\r" + text(done, pause, now) + "\x1b[K");
}

void progressLine::clear() {
  if (!enabled_ || !shown_) return;
  shown_ = false;
  (void)err_("\r\x1b[K");
}

}  // namespace orvale::cli::bulk
