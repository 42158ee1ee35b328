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
void grow(std::vector<Slot>& table, std::size_t count, Hash hash, std::uint32_t& generation) {
  if (!table.empty() && (count + 1) * 10 <= table.size() * 7) return;
  ++generation;
  std::vector<Slot> bigger(table.empty() ? 1024 : table.size() * 2);
  for (const Slot& s : table) {
    if (s.value != 0) probe(bigger, s.key, hash) = s;
  }
  table.swap(bigger);
}

// The members that make an answer's content: everything but the address and the network it was
// found in (which the cache keeps apart, as its key).
template <class R, class F>
void eachText(R& r, F f) {
  for (auto* s :
       {&r.Category, &r.Country, &r.Province, &r.City, &r.District, &r.ISP, &r.Location, &r.Region,
        &r.Note, &r.Detail.CountryCode, &r.Detail.ASName, &r.Detail.TimeZone, &r.Detail.Postcode}) {
    f(*s);
  }
}

bool sameContent(const Result& a, const Result& b) {
  return a.Found == b.Found && a.Reserved == b.Reserved && a.Category == b.Category &&
         a.Country == b.Country && a.Province == b.Province && a.City == b.City &&
         a.District == b.District && a.ISP == b.ISP && a.Location == b.Location &&
         a.Region == b.Region && a.Note == b.Note && a.Detail.CountryCode == b.Detail.CountryCode &&
         a.Detail.ASN == b.Detail.ASN && a.Detail.ASName == b.Detail.ASName &&
         a.Detail.Latitude == b.Detail.Latitude && a.Detail.Longitude == b.Detail.Longitude &&
         a.Detail.TimeZone == b.Detail.TimeZone && a.Detail.Postcode == b.Detail.Postcode;
}

}  // namespace

std::uint64_t contentHash(const Result& r, bool withNetwork) {
  std::uint64_t h =
      (r.Found ? 1 : 0) | (r.Reserved ? 2 : 0) | static_cast<std::uint64_t>(r.Detail.ASN) << 2;
  eachText(r, [&h](const std::string& s) { h = mix(h * 31 + std::hash<std::string>{}(s)); });
  if (withNetwork) h = mix(h * 31 + std::hash<std::string>{}(r.Detail.Network));
  return h;
}

std::uint32_t resultStore::add(const Result& r, std::uint64_t hash) {
  if (index_.empty() || (results_.size() + 1) * 10 > index_.size() * 7) {
    std::vector<slot> bigger(index_.empty() ? 1024 : index_.size() * 2);
    for (const slot& s : index_) {
      if (s.id == 0) continue;
      std::size_t i = s.hash & (bigger.size() - 1);
      while (bigger[i].id != 0) i = (i + 1) & (bigger.size() - 1);
      bigger[i] = s;
    }
    index_.swap(bigger);
  }
  const std::size_t mask = index_.size() - 1;
  std::size_t i = hash & mask;
  for (; index_[i].id != 0; i = (i + 1) & mask) {
    const Result& kept = results_[index_[i].id - 1];
    if (index_[i].hash == hash && sameContent(kept, r) &&
        (!withNetwork_ || kept.Detail.Network == r.Detail.Network)) {
      return index_[i].id;
    }
  }
  results_.push_back(r);
  results_.back().IP.clear();
  index_[i] = {hash, static_cast<std::uint32_t>(results_.size())};
  return index_[i].id;
}

std::uint32_t& seenSet::insert(const ipBytes& key, bool& added, place* where) {
  if (isIPv4(key)) {
    grow(
        v4_, v4Count_, [](std::uint32_t k) { return mix(k); }, v4Generation_);
    v4Slot& s = probe(v4_, v4Of(key), [](std::uint32_t k) { return mix(k); });
    if (where != nullptr) *where = {static_cast<std::uint32_t>(&s - v4_.data()), v4Generation_};
    added = s.value == 0;
    if (added) {
      s.key = v4Of(key);
      s.value = kWaiting;
      ++v4Count_;
    }
    return s.value;
  }
  grow(v6_, v6Count_, hashV6, v6Generation_);
  v6Slot& s = probe(v6_, key, hashV6);
  if (where != nullptr) *where = {static_cast<std::uint32_t>(&s - v6_.data()), v6Generation_};
  added = s.value == 0;
  if (added) {
    s.key = key;
    s.value = kWaiting;
    ++v6Count_;
  }
  return s.value;
}

std::uint32_t& seenSet::at(const ipBytes& key, place where) {
  if (isIPv4(key)) {
    if (where.generation == v4Generation_) return v4_[where.index].value;
  } else if (where.generation == v6Generation_) {
    return v6_[where.index].value;
  }
  return *find(key);
}

void seenSet::prefetch(const ipBytes& key) const {
  if (isIPv4(key)) {
    if (!v4_.empty()) __builtin_prefetch(&v4_[mix(v4Of(key)) & (v4_.size() - 1)]);
  } else if (!v6_.empty()) {
    __builtin_prefetch(&v6_[hashV6(key) & (v6_.size() - 1)]);
  }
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
