// What each client address holds across the event loops: HTTP/2 answers built and not yet
// wholly sent, and the streams that carry them. The HTTP layer refuses a client's new streams
// once its share is taken, so that one client at its bound never refuses another's.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "server/address.h"

namespace orvale::server {

// What one client holds: streams whose answers wait, and those answers' unsent bytes.
struct heldAnswers {
  std::size_t streams = 0;
  std::size_t bytes = 0;
};

// Counts per client (clientKey), shared by the loops. Every call locks one of many shards for a
// few instructions, so loops never wait on each other for long; a client's entry goes when it
// holds nothing, so the table is bounded by the answers held.
class clientShares {
 public:
  // One more stream of `bytes` held by `client`.
  void hold(const address& client, std::size_t bytes);
  // One such stream ended.
  void release(const address& client, std::size_t bytes);
  heldAnswers of(const address& client) const;

 private:
  struct shard {
    mutable std::mutex mutex;
    std::unordered_map<address, heldAnswers, addressHash> held;
  };
  static constexpr std::size_t kShards = 64;
  shard& shardOf(const address& client) const;
  mutable std::array<shard, kShards> shards_;
};

}  // namespace orvale::server
