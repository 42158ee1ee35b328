#include "server/slots.h"

namespace orvale::server {

addressSlots::shard& addressSlots::shardOf(const address& client) {
  return shards_[addressHash{}(client) % shards_.size()];
}

bool addressSlots::take(const address& client) {
  shard& s = shardOf(client);
  std::lock_guard<std::mutex> hold(s.mutex);
  std::size_t& n = s.held[client];
  if (n >= limit_) {
    if (n == 0) s.held.erase(client);
    return false;
  }
  ++n;
  return true;
}

void addressSlots::give(const address& client) {
  shard& s = shardOf(client);
  std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.held.find(client);
  if (it == s.held.end()) return;
  // An address that leaves costs no memory afterwards.
  if (--it->second == 0) s.held.erase(it);
}

std::size_t addressSlots::held(const address& client) {
  shard& s = shardOf(client);
  std::lock_guard<std::mutex> hold(s.mutex);
  const auto it = s.held.find(client);
  return it == s.held.end() ? 0 : it->second;
}

}  // namespace orvale::server
