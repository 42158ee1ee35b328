#include "client/report.h"

#include "base/text.h"

namespace orvale::cli {
namespace {

// The place text and the operator text of one result line.
struct placeParts {
  std::string_view place;
  std::string_view isp;
};

placeParts describe(const Result& r) {
  if (r.Reserved) return {r.Category.empty() ? std::string_view("保留地址") : r.Category, {}};
  if (!r.Found) return {"未收录", {}};
  return {isBlank(r.Location) ? std::string_view("未知") : r.Location, r.ISP};
}

}  // namespace

std::string formatNumber(std::int64_t n) {
  // Unsigned arithmetic so that the magnitude of the most negative value is representable.
  std::uint64_t magnitude =
      n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  char buf[32];
  char* p = buf + sizeof buf;
  int digits = 0;
  do {
    if (digits > 0 && digits % 3 == 0) *--p = ',';
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
    ++digits;
  } while (magnitude != 0);
  if (n < 0) *--p = '-';
  return std::string(p, buf + sizeof buf);
}

std::string quotaText(const Quota& quota) {
  std::string text;
  if (quota.DailyLimit > 0) {
    text += "每日额度 " + formatNumber(quota.DailyLimit) + "，已用 " + formatNumber(quota.Used) +
            "，剩余 " + formatNumber(quota.Remaining);
  } else {
    text += "每日额度不限";
  }
  text += "；";
  text += quota.RateLimit > 0 ? "速率 " + formatNumber(quota.RateLimit) + " 次/分" : "速率不限";
  if (quota.DailyLimit > 0 && !quota.ResetAt.empty()) {
    text += "；额度重置于 ";
    appendTerminalSafe(text, quota.ResetAt);
  }
  return text;
}

void appendResultLine(std::string& out, const Result& r) {
  // The service's texts cannot drive the terminal: control characters in them are escaped.
  const placeParts parts = describe(r);
  appendTerminalSafe(out, r.IP);
  out += "  ";
  appendTerminalSafe(out, parts.place);
  if (!parts.isp.empty()) {
    out += " · ";
    appendTerminalSafe(out, parts.isp);
  }
  out += '\n';
}

Status printHuman(const writer& out, const std::vector<Result>& results, const Quota& quota) {
  std::string text;
  text.reserve(results.size() * 96 + 160);
  for (const Result& r : results) appendResultLine(text, r);
  text += '\n';
  text += quotaText(quota);
  text += '\n';
  return out(text);
}

Status printJSON(const writer& out, const std::vector<Result>& results, const Quota& quota) {
  const jsonStyle style{.indent = true, .escapeHTML = false};
  if (results.size() == 1) return out(writeJSON(singleResponse{results.front(), quota}, style));
  // Written through a view of the run's list, not a copy of it: 50,000 results are 18 MB. The
  // writer only reads through the view.
  const batchAppend view{const_cast<std::vector<Result>*>(&results), 0, quota};
  // An indented result takes about 270 bytes. Reserving twice that spares the copies of a growing
  // string; pages that are reserved but never written cost no memory.
  std::string text;
  text.reserve(results.size() * 512 + 256);
  appendRecord(text, batchAppendFields(), &view, style);
  return out(text);
}

}  // namespace orvale::cli
