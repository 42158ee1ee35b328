#include "server/libloc_networks.h"

#include <algorithm>
#include <bit>
#include <cstring>

extern "C" {
#include <libloc/libloc.h>
// libloc's other headers lack C++ guards of their own.
#include <libloc/database.h>
#include <libloc/network.h>
}

#include <arpa/inet.h>

#include "base/special_ranges.h"

namespace orvale::server {
namespace {

using u128 = liblocNetworks::u128;

constexpr unsigned width(std::uint32_t) { return 32; }
constexpr unsigned width(const u128&) { return 128; }

// How many leading bits two keys share.
unsigned common(std::uint32_t a, std::uint32_t b) {
  return static_cast<unsigned>(std::countl_zero(a ^ b));
}
unsigned common(const u128& a, const u128& b) {
  if (a.hi != b.hi) return static_cast<unsigned>(std::countl_zero(a.hi ^ b.hi));
  return 64 + static_cast<unsigned>(std::countl_zero(a.lo ^ b.lo));
}

std::uint32_t hostBits(std::uint32_t, unsigned prefix) {
  return prefix >= 32 ? 0 : ~std::uint32_t{0} >> prefix;
}
u128 hostBits(const u128&, unsigned prefix) {
  const auto part = [](unsigned bits) { return bits >= 64 ? 0 : ~std::uint64_t{0} >> bits; };
  return {prefix >= 64 ? 0 : part(prefix), part(prefix >= 64 ? prefix - 64 : 0)};
}
std::uint32_t firstOf(std::uint32_t a, std::uint32_t host) { return a & ~host; }
u128 firstOf(const u128& a, const u128& host) { return {a.hi & ~host.hi, a.lo & ~host.lo}; }
std::uint32_t lastOf(std::uint32_t a, std::uint32_t host) { return a | host; }
u128 lastOf(const u128& a, const u128& host) { return {a.hi | host.hi, a.lo | host.lo}; }

std::uint32_t v4Of(const std::uint8_t* b) {
  return static_cast<std::uint32_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15];
}

std::uint64_t bigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// The widest prefix, at least `p` bits, whose block around `a` holds no entry more specific than
// the one of `p` bits that `a` matched (every entry counts when `p` is 0 and nothing matched).
// Entries nest, so such an entry lies wholly inside the block once it overlaps it, and it cannot
// hold `a` itself, else it would have been the match: only the nearest first addresses on
// either side of `a` inside the matched entry bound the block.
template <class K>
unsigned widest(const std::vector<liblocNetworks::entry<K>>& sorted, const K& a, unsigned p) {
  const K host = hostBits(a, p);
  const K first = firstOf(a, host), last = lastOf(a, host);
  unsigned bits = p;
  const auto after = std::ranges::upper_bound(sorted, a, {}, &liblocNetworks::entry<K>::first);
  if (after != sorted.end() && after->first <= last)
    bits = std::max(bits, common(a, after->first) + 1);
  if (after != sorted.begin()) {
    // The last entry starting at or before `a`; of those starting at the same address, the most
    // specific, which is nested inside the match when it is longer than the match.
    const auto& before = *std::prev(after);
    if (before.first > first || (before.first == first && before.prefix > p)) {
      if (before.first == a) return width(a);  // the database contradicts itself: trust nothing
      bits = std::max(bits, common(a, before.first) + 1);
    }
  }
  return std::min(bits, width(a));
}

template <class K>
void sortEntries(std::vector<liblocNetworks::entry<K>>& v) {
  // The enumerator walks the tree in this order already; sorting keeps the search sound if not.
  const auto key = [](const liblocNetworks::entry<K>& e) { return std::pair(e.first, e.prefix); };
  if (!std::ranges::is_sorted(v, {}, key)) std::ranges::sort(v, {}, key);
}

}  // namespace

liblocNetworks liblocNetworks::read(loc_database* db) {
  liblocNetworks out;
  loc_database_enumerator* e = nullptr;
  if (loc_database_enumerator_new(&e, db, LOC_DB_ENUMERATE_NETWORKS, 0) != 0) return out;
  loc_network* net = nullptr;
  while (loc_database_enumerator_next_network(e, &net) == 0 && net != nullptr) {
    const std::uint8_t* b = loc_network_get_first_address(net)->s6_addr;
    const unsigned prefix = loc_network_prefix(net);
    if (loc_network_address_family(net) == AF_INET) {
      out.v4_.push_back({v4Of(b), static_cast<std::uint8_t>(prefix)});
    } else {
      out.v6_.push_back({{bigEndian64(b), bigEndian64(b + 8)}, static_cast<std::uint8_t>(prefix)});
    }
    loc_network_unref(net);
  }
  loc_database_enumerator_unref(e);
  // The ranges the service answers for itself answer otherwise than any entry around them
  // (203.0.0.0/8 holds 203.0.113.0/24), so they bound a network as nested entries do.
  for (const auto& r : cli::specialRanges()) {
    const std::uint8_t* b = r.first.data();
    if (cli::isIPv4(r.first)) {
      out.v4_.push_back({v4Of(b), static_cast<std::uint8_t>(r.prefix - 96)});
    } else {
      out.v6_.push_back(
          {{bigEndian64(b), bigEndian64(b + 8)}, static_cast<std::uint8_t>(r.prefix)});
    }
  }
  // IPv4 lives at ::ffff:0:0/96: for an IPv6 address that range is one more entry to keep out.
  if (!out.v4_.empty()) out.v6_.push_back({{0, 0xffff00000000ull}, 96});
  sortEntries(out.v4_);
  sortEntries(out.v6_);
  out.v4_.shrink_to_fit();
  out.v6_.shrink_to_fit();
  return out;
}

unsigned liblocNetworks::holding(const address& a, bool matched, unsigned matchedPrefix) const {
  const std::uint8_t* b = a.bytes.data();
  if (a.isV4()) {
    // An IPv4 address matched by an IPv6 entry spanning all of IPv4: the entries inside would
    // have to be searched across both tables; too rare to be worth it.
    if (matched && matchedPrefix < 96) return 128;
    return 96 + widest(v4_, v4Of(b), matched ? matchedPrefix - 96 : 0);
  }
  return widest(v6_, u128{bigEndian64(b), bigEndian64(b + 8)}, matched ? matchedPrefix : 0);
}

}  // namespace orvale::server
