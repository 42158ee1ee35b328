// The local cache of answers: what the service said of a network, kept in the user's cache folder
// so that later addresses of the same network, in this run or a later one, are answered here and
// not charged. An answer is kept for the network the service named as the one the whole answer
// holds for, never a wider one; an answer without a network (or with one that does not hold its
// address) is kept for its address alone.
//
// The file, one per service address, is text:
//   orvale-bulk cache 1<TAB>http://127.0.0.1:8080
//   223.5.5.0/24<TAB>1767225600<TAB>{"ip":"","found":true,...}
// a network, when the answer was fetched (Unix seconds), the answer as the service wrote it. A
// file that is not whole and ours is ignored (with a warning), never half believed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"
#include "bulk/seen.h"
#include "wire/records.h"

namespace orvale::cli::bulk {

// What is kept at most, in memory and in the file: past this, answers are not added, and the
// oldest are left out when the file is written.
inline constexpr std::size_t kCacheEntries = 200'000;
inline constexpr std::size_t kCacheFileBytes = 64 << 20;

// A network: an address with the bits after `bits` cleared; IPv4 counts its 32 bits.
struct network {
  ipBytes base{};
  std::uint8_t bits = 0;
  bool v4 = true;
  bool operator==(const network&) const = default;
};

// "a.b.c.d/n" or "x::/n", with no bit set past the prefix; nothing for anything else.
std::optional<network> parseNetwork(std::string_view text);
std::string networkText(const network& n);
// The network of `bits` that holds `a`.
network networkOf(const ipBytes& a, int bits);
// The network an answer for `a` may be kept for: the one the service named when it holds `a`,
// else `a` alone.
network answerNetwork(const ipBytes& a, const Result& r);

class answerCache {
 public:
  explicit answerCache(std::int64_t ttlSeconds) : ttl_(ttlSeconds) {}

  // The answer kept for the most specific network that holds `a`, into `out` (without its
  // address), when it is younger than the time to live at `now`.
  bool find(const ipBytes& a, std::int64_t now, Result& out) const;
  // Keeps `r` for `n`, fetched at `fetched`, unless an answer as new or newer is kept for it or
  // the cache is full. True when kept.
  bool add(const network& n, const Result& r, std::int64_t fetched);
  std::size_t size() const { return entries_.size(); }
  // Whether answers were added since the cache was read.
  bool changed() const { return changed_; }

  // Takes the entries of `other` (newer ones win).
  void merge(const answerCache& other);
  // The file's text: the entries still within the time to live at `now`, newest first, at most
  // kCacheEntries of them.
  std::string write(std::string_view service, std::int64_t now) const;
  std::int64_t ttl() const { return ttl_; }
  // Takes the entries of a file's text for `service` (newer ones win); an error, and nothing
  // taken, when the text is not a whole cache file of that service.
  Status read(std::string_view text, std::string_view service);

 private:
  struct networkHash {
    std::size_t operator()(const network& n) const;
  };
  struct entry {
    std::uint32_t answer = 0;  // in answers_, which keep no network
    std::int64_t fetched = 0;
    std::string network;  // as the service wrote it
  };
  bool put(const network& n, const Result& r, std::int64_t fetched);
  void answerOf(const entry& e, Result& out) const;

  std::int64_t ttl_;
  resultStore answers_;
  std::unordered_map<network, entry, networkHash> entries_;
  // How many entries there are of each prefix length, IPv4 and IPv6 apart: a lookup tries only
  // the lengths there are.
  std::array<std::uint32_t, 33> v4Lengths_{};
  std::array<std::uint32_t, 129> v6Lengths_{};
  bool changed_ = false;
};

// The cache file of `service` in the folder `cacheDir` (the user's cache folder).
std::string cacheFilePath(std::string_view cacheDir, std::string_view service);
// The folder of all of orvale-bulk's cache files.
std::string cacheFolder(std::string_view cacheDir);

// Adds what the file at `path` holds (a missing file holds nothing); an error says why a file
// there was not taken.
Status loadCache(answerCache& cache, const std::string& path, std::string_view service);
// Writes the cache to `path`, together with what other runs wrote there meanwhile: under a lock,
// through a temporary file renamed into place, so that runs at the same time never leave a
// broken file.
Status saveCache(const answerCache& cache, const std::string& path, std::string_view service,
                 std::int64_t now);
// Removes every cache file in `cacheDir`; how many there were.
std::expected<std::size_t, Error> clearCache(std::string_view cacheDir);

}  // namespace orvale::cli::bulk
