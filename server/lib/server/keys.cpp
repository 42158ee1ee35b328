/*
 * Keeps API keys as SHA-256 digests and matches presented keys against them. Key text comes from a
 * file or a comma-separated list, goes through add, which stores just the digest, and find hashes
 * the presented text the same way and returns the position of the match. bearerToken cuts the text
 * to present out of an authorization value.
 */
#include "server/keys.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "cli/text.h"

namespace orvale::server {
namespace {

std::array<std::uint8_t, 32> digest(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void Keyring::add(std::string_view key) {
  key = cli::trim(key);
  // A blank key is dropped, because its digest would match an empty presented text.
  if (!key.empty()) digests_.push_back(digest(key));
}

// Does not trim, unlike add, so the caller passes text already trimmed, as bearerToken returns it.
std::optional<std::size_t> Keyring::find(std::string_view presented) const {
  const auto d = digest(presented);
  std::optional<std::size_t> found;
  // Every key is compared, also after a match, so the time says nothing about which matched.
  for (std::size_t i = 0; i < digests_.size(); ++i) {
    // The comparison stands before !found so that short-circuiting cannot skip it. A key added
    // twice yields its lowest position.
    if (CRYPTO_memcmp(d.data(), digests_[i].data(), d.size()) == 0 && !found) found = i;
  }
  return found;
}

std::expected<std::vector<std::string>, Error> readKeysFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    return std::unexpected(Error("无法读取密钥文件 " + path + ": " + std::strerror(err),
                                 std::error_code(err, std::generic_category())));
  }
  std::vector<std::string> keys;
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view k = cli::trim(line);
    if (k.empty() || k.front() == '#') continue;
    keys.emplace_back(k);
  }
  if (in.bad()) return std::unexpected(Error("无法读取密钥文件 " + path));
  return keys;
}

std::vector<std::string> splitKeyList(std::string_view value) {
  std::vector<std::string> keys;
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view k = cli::trim(value.substr(0, comma));
    if (!k.empty()) keys.emplace_back(k);
    // Without this break, npos + 1 wraps to 0, nothing is removed and the loop never ends.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return keys;
}

std::optional<std::string_view> bearerToken(std::string_view authorization) {
  authorization = cli::trim(authorization);
  constexpr std::string_view scheme = "bearer";
  // The length test comes first so that the index of the space exists; a bare "Bearer" stops here.
  if (authorization.size() <= scheme.size() ||
      !equalFold(authorization.substr(0, scheme.size()), scheme) ||
      authorization[scheme.size()] != ' ') {
    return std::nullopt;
  }
  const std::string_view token = cli::trim(authorization.substr(scheme.size() + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace orvale::server
