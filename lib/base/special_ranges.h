// The special-purpose address ranges (IANA's IPv4 and IPv6 special-purpose address registries,
// plus multicast and the old class E): what the service answers for itself, and what
// orvale-bulk --skip-reserved does not send.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/ipaddr.h"

namespace orvale::cli {

// The Chinese name of the special-purpose range that holds `a`, the most specific one when ranges
// nest; nothing for an address that the public routing table may hold.
std::optional<std::string_view> specialCategory(const ipBytes& a);

// One of those ranges: its first address and its prefix, counted on the 128-bit form.
struct specialRange {
  ipBytes first{};
  int prefix = 0;
};

// Every range, for what must keep a network of public addresses clear of them.
std::vector<specialRange> specialRanges();

}  // namespace orvale::cli
