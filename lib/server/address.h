// IP addresses as the service sees them, and the special-purpose ranges it answers for itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace orvale::server {

// An IPv4 or IPv6 address in 16 bytes. IPv4 addresses are held in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), the form the location database is searched with, so an address written
// either way is the same value.
struct address {
  std::array<std::uint8_t, 16> bytes{};

  bool isV4() const;
  bool operator==(const address&) const = default;
};

// What the service's per-client shares (connections, streams, unsent answers) are counted by:
// an IPv4 address as it is, an IPv6 address by the /64 it lies in, since one host is commonly
// given a whole /64 and may use any address of it.
address clientKey(const address& a);

struct addressHash {
  std::size_t operator()(const address& a) const;
};

// The address of a socket address (AF_INET or AF_INET6; nothing for any other family).
std::optional<address> addressOf(const sockaddr* sa);

// Parses a dotted IPv4 address or an IPv6 address in any of its text forms; an IPv6 zone
// ("fe80::1%eth0": 1 to 15 letters, digits, "-", "_" or ".") is accepted and dropped. Anything
// else, blanks included, gives nothing.
std::optional<address> parseAddress(std::string_view text);

// The network of `prefix` bits (counted over all 128, so an IPv4 /24 is 120) that holds `a`, in
// CIDR form: "8.8.8.0/24", "2001:db8::/32".
std::string networkText(const address& a, unsigned prefix);

// The Chinese name of the special-purpose range (IANA's IPv4 and IPv6 special-purpose address
// registries, plus multicast and the old class E) that holds `a`, the most specific one when
// ranges nest; nothing for an address that the public routing table may hold.
std::optional<std::string_view> specialCategory(const address& a);

}  // namespace orvale::server
