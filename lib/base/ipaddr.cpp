#include "base/ipaddr.h"

#include "base/text.h"

namespace orvale::cli {
namespace {

constexpr ipBytes kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::uint8_t> octet(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (!isAsciiDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 255) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// The four bytes of a dotted-decimal address, written from out[at].
bool readV4(std::string_view s, ipBytes& out, int at) {
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    const auto n = octet(s.substr(0, dot));
    if (!n) return false;
    out[at + i] = *n;
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return true;
}

}  // namespace

bool isIPv4(const ipBytes& ip) {
  for (int i = 0; i < 12; ++i) {
    if (ip[i] != kV4Prefix[i]) return false;
  }
  return true;
}

std::optional<ipBytes> parseIPv4(std::string_view text) {
  ipBytes out = kV4Prefix;
  if (!readV4(text, out, 12)) return std::nullopt;
  return out;
}

std::optional<ipBytes> parseIPv6(std::string_view s) {
  ipBytes out{};
  int filled = 0;  // bytes written so far
  int ellipsis = -1;
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && filled < 16) {
    // An IPv4 tail stands for the last two groups.
    const std::size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      if (filled > 12 || !readV4(group, out, filled)) return std::nullopt;
      filled += 4;
      s = {};
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : group) {
      const int h = hexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + h;
    }
    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value & 0xff);
    s.remove_prefix(group.size());
    if (s.empty()) break;
    s.remove_prefix(1);  // the ':'
    if (s.starts_with(":")) {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (!s.empty()) return std::nullopt;
  if (ellipsis < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  // "::" must stand for at least one group of zeros.
  if (filled == 16) return std::nullopt;
  const int gap = 16 - filled;
  for (int i = filled - 1; i >= ellipsis; --i) out[i + gap] = out[i];
  for (int i = ellipsis; i < ellipsis + gap; ++i) out[i] = 0;
  return out;
}

std::optional<ipBytes> parseIP(std::string_view text) {
  return text.find(':') != std::string_view::npos ? parseIPv6(text) : parseIPv4(text);
}

}  // namespace orvale::cli
