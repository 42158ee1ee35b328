// How many connections each client address holds, for the per-address connection limit. The
// loops share one table: the loop that accepts a connection takes its slot, the loop that
// serves it gives the slot back when it closes.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "server/address.h"

namespace orvale::server {

class addressSlots {
 public:
  // At most `limit` connections per client (clientKey); 0: no limit, nothing is counted.
  explicit addressSlots(std::size_t limit) : limit_(limit) {}

  // Takes a slot for `client`; false when it holds its limit already.
  bool take(const address& client);
  // Gives back a slot that take() gave.
  void give(const address& client);
  // The connections `client` holds now.
  std::size_t held(const address& client);
  bool limited() const { return limit_ > 0; }

 private:
  // Each lock is held for one map operation; shards keep loops that accept at the same moment
  // from queueing on one lock.
  struct shard {
    std::mutex mutex;
    std::unordered_map<address, std::size_t, addressHash> held;
  };
  shard& shardOf(const address& client);

  std::size_t limit_;
  std::array<shard, 16> shards_;
};

}  // namespace orvale::server
