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
class keyring {
 public:
  // Adds one key; blanks around it are removed first and an empty key is ignored.
  void add(std::string_view key);
  std::size_t size() const { return digests_.size(); }

  // The hex SHA-256 digest of the key at `index`: who is charged, and (its first 8 digits) who
  // is named in the log, without the key itself.
  std::string id(std::size_t index) const;

  // The index of the matching key, found in time independent of where or whether it matches.
  std::optional<std::size_t> find(std::string_view presented) const;

 private:
  std::vector<std::array<std::uint8_t, 32>> digests_;
};

// The keys of a keys file: one per line; blank lines and lines starting with "#" are skipped.
std::expected<std::vector<std::string>, Error> readKeysFile(const std::string& path);

// The keys of the ORVALE_SERVER_KEYS value: comma-separated, blanks around each removed.
std::vector<std::string> splitKeyList(std::string_view value);

// The key of an "Authorization: Bearer KEY" value; nothing for a missing or other scheme.
std::optional<std::string_view> bearerToken(std::string_view authorization);

}  // namespace orvale::server
