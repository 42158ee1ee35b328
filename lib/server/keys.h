// The API keys the service accepts, their plans and labels, and the check of a presented key.
//
// The keys file, one entry a line:
//
//     # plan NAME daily=ADDRESSES rate=REQUESTS_PER_MINUTE   (0 = unlimited)
//     plan free daily=1000 rate=60
//     plan pro daily=1000000 rate=6000
//     # a key, or its digest, then its plan and a label
//     sha256:2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae plan=pro label=acme
//     a-plain-key plan=free label=test added=2027-01-04
//
// A key without plan= has the default plan (--daily-limit, --rate-limit). "#" starts a comment
// at the start of a line or after a blank. Anything else (an unknown plan or field, a bad
// digest, a key with blanks, a field or a label twice, a key twice) is refused with the line.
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
#include "server/limits.h"

namespace orvale::server {

using cli::Error;

using keyDigest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of a key.
keyDigest digestOf(std::string_view key);
// "sha256:" and 64 hex digits, as the keys file writes a digest.
std::string digestText(const keyDigest& d);

inline constexpr std::string_view kDefaultPlan = "default";

struct keyPlan {
  std::string name;
  limitSettings limits;
};

struct keyEntry {
  keyDigest digest{};
  std::size_t plan = 0;  // into keyring::plan()
  std::string label;     // empty when the file gives none
  std::string added;     // the added= field, "2027-01-04"; may be empty
  // What the log and the operator call the key: its label, else where it was given ("keys:12",
  // the file's line 12; "env:2", the second key of ORVALE_SERVER_KEYS). Never anything that
  // could confirm a guessed key.
  std::string name;
  std::size_t line = 0;  // in the keys file; 0 for a key from the environment
};

// The accepted keys, held only as SHA-256 digests: a presented key is hashed too, so every
// comparison is over 32 bytes whatever the lengths, and the keys themselves stay out of memory
// dumps and never reach a log.
//
// A check costs the same for one key or a million: the presented digest picks its candidates
// from a hash table, and only one whose digest shares a 32-bit tag is compared in full, in
// constant time. The table's timing tells an attacker nothing: the digest of a key they do not
// know is random, so which slot it falls in says nothing about any stored key.
class keyring {
 public:
  // Plan 0 is the default plan, with these limits.
  explicit keyring(limitSettings defaults = {});

  // Adds a plan; its index, for keyEntry::plan.
  std::size_t addPlan(keyPlan p);
  // The index of the plan named so.
  std::optional<std::size_t> planNamed(std::string_view name) const;
  const keyPlan& plan(std::size_t index) const { return plans_[index]; }
  std::size_t plans() const { return plans_.size(); }

  // Adds a key; false, and nothing added, when its digest is held already.
  bool add(keyEntry e);
  // Adds a key given in the clear on the default plan, named `name` (default "key:N", N its
  // place among the keys); blanks around it are removed first and an empty key is ignored.
  void add(std::string_view key, std::string name = {});
  // Room for `n` keys in all, so that adding them does not grow the table step by step.
  void reserve(std::size_t n);
  std::size_t size() const { return entries_.size(); }
  const keyEntry& entry(std::size_t index) const { return entries_[index]; }
  const limitSettings& limitsOf(std::size_t index) const {
    return plans_[entries_[index].plan].limits;
  }

  // The hex SHA-256 digest of the key at `index`: whom the quota store charges, so that counts
  // belong to the key whatever its plan or place in the file.
  std::string id(std::size_t index) const;

  // The index of the matching key, found in time independent of where or whether it matches.
  std::optional<std::size_t> find(std::string_view presented) const;
  std::optional<std::size_t> find(const keyDigest& digest) const;

 private:
  // An open-addressing table, at most half full, of a tag from each digest and its index: one
  // flat array, so that loading 100,000 keys allocates nothing per key.
  struct slot {
    std::uint32_t tag = 0;
    std::uint32_t index = 0;  // into entries_, plus one; 0: empty
  };
  // Puts entries_[index] in the table unless an equal digest is there; false if one is.
  bool place(std::size_t index);
  void grow(std::size_t slots);

  std::vector<keyPlan> plans_;
  std::vector<keyEntry> entries_;
  std::vector<slot> table_;  // a power of two in size, or empty
};

// The keys and plans of a keys file and what the operator should hear about them.
struct keysFile {
  keyring keys;
  std::vector<std::string> warnings;  // each a sentence naming the file
};

// Whether `name` may be a plan's name or a key's label: 1 to 64 letters, digits or "-_.@", what a
// log line, a metric label and a shell argument take as they are.
bool validKeyName(std::string_view name);

// Far above any real keys file; a bound so that a wrong path (a device, a huge log) cannot
// exhaust memory, for the service and the key commands alike.
inline constexpr std::size_t kMaxKeysFileBytes = 16 << 20;

// Keys shorter than this are warned about: guessable by trying.
inline constexpr std::size_t kShortKey = 16;
// "密钥只有 N 个字符，…": the warning for a key of `length` characters, after what names it.
std::string shortKeyWarning(std::size_t length);

// Reads a keys file's text; `path` names it in messages ("PATH:LINE: why"). A UTF-8 byte-order
// mark at the start is skipped and warned about.
std::expected<keysFile, Error> parseKeysFile(std::string_view text, const std::string& path,
                                             limitSettings defaults);
// Reads the keys file at `path`, warning also when others than its owner may write it or anyone
// may read it.
std::expected<keysFile, Error> readKeysFile(const std::string& path, limitSettings defaults);

// The keys of the ORVALE_SERVER_KEYS value: comma-separated, blanks around each removed.
std::vector<std::string> splitKeyList(std::string_view value);

// The key of an "Authorization: Bearer KEY" value; nothing for a missing or other scheme.
std::optional<std::string_view> bearerToken(std::string_view authorization);

}  // namespace orvale::server
