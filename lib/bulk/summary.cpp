#include "bulk/summary.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/text.h"
#include "bulk/format.h"
#include "client/report.h"
#include "wire/json.h"

namespace orvale::cli::bulk {
namespace {

constexpr std::string_view kUnknown = "（未知）";
constexpr std::string_view kRest = "（其他）";

std::string countryKey(const Result& r) {
  if (!r.Country.empty()) return r.Country;
  if (r.Reserved && !r.Category.empty()) return r.Category;
  return std::string(kUnknown);
}

// "广东 深圳"; a city that is its province (北京) once.
std::string regionKey(const Result& r) {
  std::string key = r.Province;
  if (!r.City.empty() && r.City != r.Province) key += (key.empty() ? "" : " ") + r.City;
  return key.empty() ? std::string(kUnknown) : key;
}

std::string operatorKey(const Result& r) { return r.ISP.empty() ? std::string(kUnknown) : r.ISP; }

std::string asKey(const Result& r) {
  if (r.Detail.ASN <= 0) return std::string(kUnknown);
  std::string key = "AS" + std::to_string(r.Detail.ASN);
  if (!r.Detail.ASName.empty()) key += " " + r.Detail.ASName;
  return key;
}

// "12.5%" for the table, "0.1250" for JSON and CSV.
std::string shareText(std::uint64_t count, std::uint64_t total, bool percent) {
  const double share = total == 0 ? 0.0 : static_cast<double>(count) / static_cast<double>(total);
  char buf[32];
  if (percent) {
    std::snprintf(buf, sizeof buf, "%.1f%%", 100.0 * share);
  } else {
    std::snprintf(buf, sizeof buf, "%.4f", share);
  }
  return buf;
}

// Columns a text takes on a terminal: two for the wide characters of East Asian scripts and
// full-width forms, one for the rest.
std::size_t displayWidth(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = c;
    if (n == 3 && i + 2 < text.size()) {
      cp = (c & 0x0F) << 12 | (text[i + 1] & 0x3F) << 6 | (text[i + 2] & 0x3F);
    }
    const bool wide =
        n == 4 || (n == 3 && ((cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                              (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                              (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                              (cp >= 0xFFE0 && cp <= 0xFFE6)));
    width += wide ? 2 : 1;
    i += n;
  }
  return width;
}

// A TSV value: tabs and line ends written as \t, \n and \r, so that no key breaks its row.
void appendTSVValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

void pad(std::string& out, std::string_view text, std::size_t width, bool right) {
  const std::size_t w = displayWidth(text);
  const std::string fill(width > w ? width - w : 0, ' ');
  if (right) out += fill;
  out += text;
  if (!right) out += fill;
}

}  // namespace

resultSummary::resultSummary()
    : dimensions_{{{"国家/地区", "country", {}},
                   {"省份/城市", "region", {}},
                   {"运营商", "isp", {}},
                   {"AS 号", "asn", {}}}} {}

void resultSummary::add(const Result& r) {
  ++total_;
  ++dimensions_[0].counts[countryKey(r)];
  ++dimensions_[1].counts[regionKey(r)];
  ++dimensions_[2].counts[operatorKey(r)];
  ++dimensions_[3].counts[asKey(r)];
}

std::vector<resultSummary::row> resultSummary::ranked(const dimension& d, std::size_t top) {
  std::vector<row> rows;
  rows.reserve(d.counts.size());
  for (const auto& [key, count] : d.counts) rows.push_back({key, count});
  const auto larger = [](const row& a, const row& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  };
  if (rows.size() > top) {
    std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(top), rows.end(),
                      larger);
    std::uint64_t rest = 0;
    for (std::size_t i = top; i < rows.size(); ++i) rest += rows[i].count;
    rows.resize(top);
    rows.push_back({"", rest});
  } else {
    std::sort(rows.begin(), rows.end(), larger);
  }
  return rows;
}

std::string resultSummary::table(std::size_t top) const {
  std::string out;
  for (const dimension& d : dimensions_) {
    const auto rows = ranked(d, top);
    std::vector<std::string> keys, counts;
    std::size_t keyWidth = displayWidth(d.title), countWidth = displayWidth("数量");
    for (const row& r : rows) {
      keys.push_back(r.key.empty() ? std::string(kRest) : terminalSafe(r.key));
      counts.push_back(formatNumber(static_cast<std::int64_t>(r.count)));
      keyWidth = std::max(keyWidth, displayWidth(keys.back()));
      countWidth = std::max(countWidth, counts.back().size());
    }
    if (!out.empty()) out += "\n";
    pad(out, d.title, keyWidth, false);
    out += "  ";
    pad(out, "数量", countWidth, true);
    out += "    占比\n";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      pad(out, keys[i], keyWidth, false);
      out += "  ";
      pad(out, counts[i], countWidth, true);
      out += "  ";
      pad(out, shareText(rows[i].count, total_, true), 6, true);
      out += "\n";
    }
  }
  return out;
}

std::string resultSummary::json(std::size_t top) const {
  std::string out = "{\"total\":" + std::to_string(total_);
  for (const dimension& d : dimensions_) {
    out += ",\"" + std::string(d.name) + "\":[";
    bool first = true;
    for (const row& r : ranked(d, top)) {
      out += first ? "{\"key\":" : ",{\"key\":";
      first = false;
      if (r.key.empty()) {
        out += "null";
      } else {
        appendJSONString(out, r.key, true);
      }
      out += ",\"count\":" + std::to_string(r.count) +
             ",\"share\":" + shareText(r.count, total_, false) + "}";
    }
    out += "]";
  }
  return out + "}\n";
}

std::string resultSummary::rows(std::size_t top, char separator) const {
  const std::string sep(1, separator);
  std::string out = "dimension" + sep + "key" + sep + "count" + sep + "share\n";
  for (const dimension& d : dimensions_) {
    for (const row& r : ranked(d, top)) {
      out += std::string(d.name) + sep;
      const std::string_view key = r.key.empty() ? kRest : r.key;
      if (separator == ',') {
        appendCSVValue(out, key);
      } else {
        appendTSVValue(out, key);
      }
      out += sep + std::to_string(r.count) + sep + shareText(r.count, total_, false) + "\n";
    }
  }
  return out;
}

}  // namespace orvale::cli::bulk
