#include "bulk/seen.h"

#include <cstring>

namespace orvale::cli::bulk {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

std::uint32_t v4Of(const ipBytes& key) {
  return std::uint32_t{key[12]} << 24 | std::uint32_t{key[13]} << 16 | std::uint32_t{key[14]} << 8 |
         key[15];
}

std::uint64_t hashV6(const ipBytes& key) {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  return mix(high ^ mix(low));
}

// Finds the slot of `key` or the free slot where it belongs (linear probing; the table is never
// more than 70 % full, so a free slot is always found).
template <class Slot, class Key, class Hash>
Slot& probe(std::vector<Slot>& table, const Key& key, Hash hash) {
  const std::size_t mask = table.size() - 1;
  for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
    Slot& s = table[i];
    if (s.value == 0 || s.key == key) return s;
  }
}

template <class Slot, class Hash>
void grow(std::vector<Slot>& table, std::size_t count, Hash hash) {
  if (!table.empty() && (count + 1) * 10 <= table.size() * 7) return;
  std::vector<Slot> bigger(table.empty() ? 1024 : table.size() * 2);
  for (const Slot& s : table) {
    if (s.value != 0) probe(bigger, s.key, hash) = s;
  }
  table.swap(bigger);
}

std::string contentKey(const Result& r) {
  std::string key;
  key.reserve(128);
  key += r.Found ? '1' : '0';
  key += r.Reserved ? '1' : '0';
  for (const std::string* s : {&r.Category, &r.Country, &r.Province, &r.City, &r.District, &r.ISP,
                               &r.Location, &r.Region, &r.Note}) {
    key += *s;
    key += '\0';
  }
  return key;
}

}  // namespace

std::uint32_t resultStore::add(const Result& r) {
  auto [at, added] = index_.try_emplace(contentKey(r), 0);
  if (added) {
    results_.push_back(r);
    results_.back().IP.clear();
    at->second = static_cast<std::uint32_t>(results_.size());
  }
  return at->second;
}

std::uint32_t& seenSet::insert(const ipBytes& key, bool& added) {
  if (isIPv4(key)) {
    grow(v4_, v4Count_, [](std::uint32_t k) { return mix(k); });
    v4Slot& s = probe(v4_, v4Of(key), [](std::uint32_t k) { return mix(k); });
    added = s.value == 0;
    if (added) {
      s.key = v4Of(key);
      s.value = waiting;
      ++v4Count_;
    }
    return s.value;
  }
  grow(v6_, v6Count_, hashV6);
  v6Slot& s = probe(v6_, key, hashV6);
  added = s.value == 0;
  if (added) {
    s.key = key;
    s.value = waiting;
    ++v6Count_;
  }
  return s.value;
}

std::uint32_t* seenSet::find(const ipBytes& key) {
  if (isIPv4(key)) {
    if (v4_.empty()) return nullptr;
    v4Slot& s = probe(v4_, v4Of(key), [](std::uint32_t k) { return mix(k); });
    return s.value == 0 ? nullptr : &s.value;
  }
  if (v6_.empty()) return nullptr;
  v6Slot& s = probe(v6_, key, hashV6);
  return s.value == 0 ? nullptr : &s.value;
}

}  // namespace orvale::cli::bulk
