#include "server/keys.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/platform.h"
#include "base/text.h"

namespace orvale::server {
namespace {

// Far above any real keys file; a bound so that a wrong path (a device, a huge log) cannot
// exhaust memory.
constexpr std::size_t kMaxKeysFileBytes = 16 << 20;

std::array<std::uint8_t, 32> digest(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// Where a digest's probes start, and the tag that tells most other digests apart without
// reading them: both from its first 8 bytes, uniformly spread already.
std::uint64_t bucketOf(const std::array<std::uint8_t, 32>& d) {
  std::uint64_t v = 0;
  std::memcpy(&v, d.data(), sizeof v);
  return v;
}
std::uint32_t tagOf(const std::array<std::uint8_t, 32>& d) {
  return static_cast<std::uint32_t>(bucketOf(d) >> 32);
}

}  // namespace

void keyring::add(std::string_view key) {
  key = cli::trim(key);
  if (key.empty()) return;
  if ((digests_.size() + 1) * 2 > table_.size()) grow(std::max<std::size_t>(table_.size() * 2, 16));
  digests_.push_back(digest(key));
  if (!place(digests_.size() - 1)) digests_.pop_back();
}

void keyring::reserve(std::size_t n) {
  digests_.reserve(n);
  if (n * 2 > table_.size()) grow(std::bit_ceil(n * 2));
}

bool keyring::place(std::size_t index) {
  const auto& d = digests_[index];
  const std::uint32_t tag = tagOf(d);
  const std::size_t mask = table_.size() - 1;
  std::size_t at = bucketOf(d) & mask;
  for (; table_[at].index != 0; at = (at + 1) & mask) {
    if (table_[at].tag == tag && digests_[table_[at].index - 1] == d) return false;
  }
  table_[at] = {tag, static_cast<std::uint32_t>(index + 1)};
  return true;
}

void keyring::grow(std::size_t slots) {
  table_.assign(slots, slot{});
  for (std::size_t i = 0; i < digests_.size(); ++i) place(i);
}

std::string keyring::id(std::size_t index) const {
  std::string out;
  for (std::uint8_t b : digests_[index]) cli::appendHexByte(out, b, cli::hexCase::lower);
  return out;
}

std::optional<std::size_t> keyring::find(std::string_view presented) const {
  return find(digest(presented));
}

std::optional<std::size_t> keyring::find(const std::array<std::uint8_t, 32>& d) const {
  if (table_.empty()) return std::nullopt;
  // The probes depend only on the presented digest, which is random for a key not held; only a
  // digest with the same tag is compared in full, in constant time.
  const std::uint32_t tag = tagOf(d);
  const std::size_t mask = table_.size() - 1;
  std::optional<std::size_t> found;
  for (std::size_t at = bucketOf(d) & mask; table_[at].index != 0; at = (at + 1) & mask) {
    const std::size_t i = table_[at].index - 1;
    if (table_[at].tag == tag && CRYPTO_memcmp(d.data(), digests_[i].data(), d.size()) == 0) {
      found = i;
    }
  }
  return found;
}

std::expected<std::vector<std::string>, Error> readKeysFile(const std::string& path) {
  auto text = cli::readFile(path, kMaxKeysFileBytes);
  if (!text) return std::unexpected(Error::wrap("无法读取密钥文件: ", text.error()));
  std::vector<std::string> keys;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    const std::string_view k = cli::trim(rest.substr(0, newline));
    if (!k.empty() && k.front() != '#') keys.emplace_back(k);
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return keys;
}

std::vector<std::string> splitKeyList(std::string_view value) {
  std::vector<std::string> keys;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view k = cli::trim(value.substr(0, comma));
    if (!k.empty()) keys.emplace_back(k);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return keys;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  authorization = cli::trim(authorization);
  constexpr std::string_view scheme = "bearer";
  if (authorization.size() <= scheme.size() ||
      !cli::asciiEqualFold(authorization.substr(0, scheme.size()), scheme) ||
      authorization[scheme.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view token = cli::trim(authorization.substr(scheme.size() + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace orvale::server
