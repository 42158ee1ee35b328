#include "base/special_ranges.h"

#include <vector>

namespace orvale::cli {
namespace {

// A range as two 64-bit halves and their masks, so that a match is four integer operations.
struct range {
  std::uint64_t high = 0, low = 0, highMask = 0, lowMask = 0;
  int prefix = 0;  // counted on the 128-bit form, so an IPv4 /8 is a /104 here
  std::string_view category;
};

std::uint64_t half(const ipBytes& a, std::size_t from) {
  std::uint64_t v = 0;
  for (std::size_t i = from; i < from + 8; ++i) v = v << 8 | a[i];
  return v;
}

// The mask of the first `bits` bits (0..64) of a half.
std::uint64_t leadingMask(int bits) {
  if (bits <= 0) return 0;
  return bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

struct rangeText {
  const char* network;
  int prefix;
  std::string_view category;
};

// IPv4 rows give IPv4 prefix lengths; rows that nest inside another rely on the most specific
// match winning (the broadcast address inside 240/4, benchmarking inside 2001::/23).
constexpr rangeText kRanges[] = {
    {"0.0.0.0", 8, "本网络地址"},
    {"10.0.0.0", 8, "私有地址"},
    {"100.64.0.0", 10, "共享地址"},
    {"127.0.0.0", 8, "回环地址"},
    {"169.254.0.0", 16, "链路本地地址"},
    {"172.16.0.0", 12, "私有地址"},
    {"192.0.0.0", 24, "协议分配地址"},
    {"192.0.2.0", 24, "文档地址"},
    {"192.168.0.0", 16, "私有地址"},
    {"198.18.0.0", 15, "基准测试地址"},
    {"198.51.100.0", 24, "文档地址"},
    {"203.0.113.0", 24, "文档地址"},
    {"224.0.0.0", 4, "组播地址"},
    {"240.0.0.0", 4, "保留地址"},
    {"255.255.255.255", 32, "广播地址"},
    {"::", 128, "未指定地址"},
    {"::1", 128, "回环地址"},
    {"64:ff9b::", 96, "IPv4/IPv6 转换地址"},
    {"64:ff9b:1::", 48, "IPv4/IPv6 转换地址"},
    {"100::", 64, "丢弃地址"},
    {"2001::", 23, "协议分配地址"},
    {"2001:2::", 48, "基准测试地址"},
    {"2001:db8::", 32, "文档地址"},
    {"3fff::", 20, "文档地址"},
    {"fc00::", 7, "唯一本地地址"},
    {"fe80::", 10, "链路本地地址"},
    {"ff00::", 8, "组播地址"},
};

std::vector<range> buildRanges() {
  std::vector<range> out;
  for (const auto& t : kRanges) {
    const auto first = parseIP(t.network);
    if (!first) continue;  // the table is fixed text; a typo would show in the tests
    range r{.prefix = isIPv4(*first) ? t.prefix + 96 : t.prefix, .category = t.category};
    r.highMask = leadingMask(r.prefix);
    r.lowMask = leadingMask(r.prefix - 64);
    r.high = half(*first, 0) & r.highMask;
    r.low = half(*first, 8) & r.lowMask;
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::vector<specialRange> specialRanges() {
  std::vector<specialRange> out;
  for (const auto& t : kRanges) {
    if (const auto first = parseIP(t.network)) {
      out.push_back({*first, isIPv4(*first) ? t.prefix + 96 : t.prefix});
    }
  }
  return out;
}

std::optional<std::string_view> specialCategory(const ipBytes& a) {
  static const std::vector<range> ranges = buildRanges();
  const std::uint64_t high = half(a, 0), low = half(a, 8);
  const range* best = nullptr;
  for (const auto& r : ranges) {
    const bool inside = (high & r.highMask) == r.high && (low & r.lowMask) == r.low;
    if (inside && (best == nullptr || r.prefix > best->prefix)) best = &r;
  }
  if (best == nullptr) return std::nullopt;
  return best->category;
}

}  // namespace orvale::cli
