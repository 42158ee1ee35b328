#include "server/keys.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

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

}  // namespace

void keyring::add(std::string_view key) {
  key = cli::trim(key);
  if (!key.empty()) digests_.push_back(digest(key));
}

std::string keyring::id(std::size_t index) const {
  std::string out;
  for (std::uint8_t b : digests_[index]) cli::appendHexByte(out, b, cli::hexCase::lower);
  return out;
}

std::optional<std::size_t> keyring::find(std::string_view presented) const {
  const auto d = digest(presented);
  std::optional<std::size_t> found;
  // Every key is compared, also after a match, so the time says nothing about which matched.
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    if (CRYPTO_memcmp(d.data(), digests_[i].data(), d.size()) == 0 && !found) found = i;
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
