// The client behind a proxy: with --trusted-proxies, a request whose peer is one of the listed
// networks names its client in X-Forwarded-For or Forwarded; from any other peer those fields
// are the client's own words and are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/address.h"

namespace orvale::server {

// One network: an address and how many of its leading bits count (on the 16-byte form, so an
// IPv4 /24 is a /120 here).
struct network {
  address base;
  int prefix = 0;
  bool holds(const address& a) const;
};

// Parses "CIDR,CIDR,...": each an IPv4 or IPv6 address, with "/bits" or without (one host).
std::expected<std::vector<network>, cli::Error> parseNetworks(std::string_view text);

// The client's address for a request from `peer` that carried the given X-Forwarded-For and
// Forwarded values (every field, in order): the peer itself unless it is trusted; else the
// nearest address in the proxies' list that is not a trusted proxy itself (the one before it
// could have been written by anybody). A list that cannot be read is not trusted: the peer
// stands. Forwarded is read when present, X-Forwarded-For otherwise.
address clientAddress(const address& peer, const std::vector<std::string_view>& xForwardedFor,
                      const std::vector<std::string_view>& forwarded,
                      const std::vector<network>& trusted);

// An address as text: dotted for IPv4, the shortest IPv6 form otherwise.
std::string addressString(const address& a);

}  // namespace orvale::server
