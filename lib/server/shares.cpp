#include "server/shares.h"

#include <algorithm>

namespace orvale::server {

clientShares::shard& clientShares::shardOf(const address& client) const {
  // The table hashes the whole value again; the shard takes the hash's high bits, so the two
  // do not pick by the same bits.
  return shards_[(addressHash{}(client) >> 58) % kShards];
}

void clientShares::hold(const address& client, std::size_t bytes) {
  shard& s = shardOf(client);
  std::lock_guard<std::mutex> lock(s.mutex);
  heldAnswers& h = s.held[client];
  ++h.streams;
  h.bytes += bytes;
}

void clientShares::release(const address& client, std::size_t bytes) {
  shard& s = shardOf(client);
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.held.find(client);
  if (it == s.held.end()) return;
  heldAnswers& h = it->second;
  h.streams -= std::min(h.streams, std::size_t{1});
  h.bytes -= std::min(h.bytes, bytes);
  if (h.streams == 0) s.held.erase(it);
}

heldAnswers clientShares::of(const address& client) const {
  shard& s = shardOf(client);
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.held.find(client);
  return it == s.held.end() ? heldAnswers{} : it->second;
}

}  // namespace orvale::server
