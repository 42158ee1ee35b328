// The API keys the service accepts, and the check of a presented key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace orvale::server {

using cli::Error;

// The accepted keys, held only as SHA-256 digests: a presented key is hashed too, so every
// comparison is over 32 bytes whatever the lengths, and the keys themselves stay out of memory
// dumps and never reach a log.
//
// A check costs the same for one key or a million: the presented digest's first 8 bytes pick
// the one candidate from a hash table, which is then compared in full in constant time. The
// table's timing tells an attacker nothing: the digest of a key they do not know is random, so
// which bucket it falls in, and whether that bucket is empty, says nothing about any stored key.
class keyring {
 public:
  // Adds one key; blanks around it are removed first, an empty key is ignored, and a key given
  // twice is kept once.
  void add(std::string_view key);
  // Room for `n` keys in all, so that adding them does not grow the table step by step.
  void reserve(std::size_t n);
  std::size_t size() const { return digests_.size(); }

  // The hex SHA-256 digest of the key at `index`: who is charged, and (its first 8 digits) who
  // is named in the log, without the key itself.
  std::string id(std::size_t index) const;

  // The index of the matching key, found in time independent of where or whether it matches.
  std::optional<std::size_t> find(std::string_view presented) const;

 private:
  // An open-addressing table, at most half full, of a tag from each digest and its index: one
  // flat array, so that loading 100,000 keys allocates nothing per key.
  struct slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;  // into digests_, plus one; 0: empty
  };
  std::optional<std::size_t> find(const std::array<std::uint8_t, 32>& digest) const;
  // Puts digests_[index] in the table unless an equal digest is there; false if one is.
  bool place(std::size_t index);
  void grow(std::size_t slots);

  std::vector<std::array<std::uint8_t, 32>> digests_;
  std::vector<slot> table_;  // a power of two in size, or empty
};

// The keys of a keys file: one per line; blank lines and lines starting with "#" are skipped.
std::expected<std::vector<std::string>, Error> readKeysFile(const std::string& path);

// The keys of the ORVALE_SERVER_KEYS value: comma-separated, blanks around each removed.
std::vector<std::string> splitKeyList(std::string_view value);

// The key of an "Authorization: Bearer KEY" value; nothing for a missing or other scheme.
std::optional<std::string_view> bearerToken(std::string_view authorization);

}  // namespace orvale::server
