// IP address literals: the one reader of IPv4 and IPv6 address text, for URLs, NO_PROXY entries
// and the service's lookups alike.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvale::cli {

// An address in 16-byte form. IPv4 addresses are kept IPv4-mapped (::ffff:a.b.c.d), so that both
// ways of writing an IPv4 address are the same value.
using ipBytes = std::array<std::uint8_t, 16>;

// Whether `ip` is an IPv4 address (held IPv4-mapped).
bool isIPv4(const ipBytes& ip);

// Dotted-decimal IPv4 with exactly four parts of 0 to 255. Leading zeros are refused, as they
// are ambiguous (some readers take them as octal).
std::optional<ipBytes> parseIPv4(std::string_view text);

// IPv6 in any of its text forms: groups of one to four hex digits, one "::" standing for at
// least one group of zeros, an IPv4 tail for the last two groups. No zone, no brackets.
std::optional<ipBytes> parseIPv6(std::string_view text);

// Either: IPv6 when the text holds a colon, else IPv4.
std::optional<ipBytes> parseIP(std::string_view text);

}  // namespace orvale::cli
