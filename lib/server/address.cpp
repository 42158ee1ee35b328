#include "server/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/ipaddr.h"
#include "base/special_ranges.h"

namespace orvale::server {
namespace {

// A zone names an interface (or gives its number): what an interface name may hold, and no
// longer than one (IFNAMSIZ less its NUL). Anything else is not an address, so it is neither
// charged nor echoed back.
bool validZone(std::string_view zone) {
  if (zone.empty() || zone.size() > 15) return false;
  return std::ranges::all_of(zone, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace

bool address::isV4() const { return cli::isIPv4(bytes); }

std::string networkText(const address& a, unsigned prefix) {
  const bool v4 = a.isV4();
  prefix = std::min(std::max(prefix, v4 ? 96u : 0u), 128u);
  address first = a;
  for (unsigned bit = prefix; bit < 128; ++bit) first.bytes[bit / 8] &= ~(0x80u >> (bit % 8));
  // Every answer carries one: IPv4 is written here rather than by inet_ntop, which formats each
  // part through sprintf.
  char text[INET6_ADDRSTRLEN + 4];
  char* end = text;
  const auto decimal = [&end](unsigned v) {  // 0..255
    if (v >= 100) *end++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *end++ = static_cast<char>('0' + v / 10 % 10);
    *end++ = static_cast<char>('0' + v % 10);
  };
  if (v4) {
    for (std::size_t i = 12; i < 16; ++i) {
      if (i > 12) *end++ = '.';
      decimal(first.bytes[i]);
    }
  } else {
    inet_ntop(AF_INET6, first.bytes.data(), text, INET6_ADDRSTRLEN);
    end = text + std::strlen(text);
  }
  *end++ = '/';
  decimal(v4 ? prefix - 96 : prefix);
  return std::string(text, end);
}

std::optional<address> parseAddress(std::string_view text) {
  if (const auto v4 = cli::parseIPv4(text)) return address{*v4};
  if (const auto zone = text.find('%'); zone != std::string_view::npos) {
    if (!validZone(text.substr(zone + 1))) return std::nullopt;
    text = text.substr(0, zone);
  }
  const auto v6 = cli::parseIPv6(text);
  if (!v6) return std::nullopt;
  return address{*v6};
}

std::optional<std::string_view> specialCategory(const address& a) {
  return cli::specialCategory(a.bytes);
}

address clientKey(const address& a) {
  if (a.isV4()) return a;
  address k = a;
  std::fill(k.bytes.begin() + 8, k.bytes.end(), std::uint8_t{0});
  return k;
}

std::optional<address> addressOf(const sockaddr* sa) {
  address a{};
  if (sa->sa_family == AF_INET) {
    a.bytes[10] = a.bytes[11] = 0xFF;
    std::memcpy(a.bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family != AF_INET6) return std::nullopt;
  std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  return a;
}

std::size_t addressHash::operator()(const address& a) const {
  // FNV-1a over the 16 bytes: the keys are chosen by clients, but a table keyed by them is
  // bounded by the connection limit, so a collision costs a longer chain, never memory.
  std::uint64_t h = 1469598103934665603ull;
  for (const auto b : a.bytes) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

}  // namespace orvale::server
