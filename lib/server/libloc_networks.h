// Where the libloc database's networks lie, so an answer's network can be told exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "server/address.h"

struct loc_database;

namespace orvale::server {

// Every network of one libloc database, sorted by first address. The database answers an
// address with the most specific entry holding it, and entries nest (11.0.0.0/8 holds
// 11.1.1.0/24, which answers otherwise), so the matched entry is not what its whole range is
// answered with; this tells how far around the address the same entry answers. The
// special-purpose ranges count as entries too: the service answers those itself.
class liblocNetworks {
 public:
  // Reads every network of `db` (about half a second for a full database).
  static liblocNetworks read(loc_database* db);

  // The largest prefix (bits over IPv6's 128) that holds `a` and over which the database gives
  // the same answer as for `a`: inside the matched entry of `matchedPrefix` bits (over 128), or
  // with `matched` false inside the gap between entries; `a`'s own host prefix where that cannot
  // be told.
  unsigned holding(const address& a, bool matched, unsigned matchedPrefix) const;

  std::size_t size() const { return v4_.size() + v6_.size(); }

  struct u128 {
    std::uint64_t hi = 0, lo = 0;
    auto operator<=>(const u128&) const = default;
  };
  template <class K>
  struct entry {
    K first;
    std::uint8_t prefix;  // over the key's own width
  };

 private:
  std::vector<entry<std::uint32_t>> v4_;  // IPv4 networks, in their own 32 bits
  std::vector<entry<u128>> v6_;           // the rest, with ::ffff:0:0/96 as one entry for IPv4
};

}  // namespace orvale::server
