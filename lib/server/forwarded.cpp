#include "server/forwarded.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/text.h"

namespace orvale::server {
namespace {

// The parts of `text` between `sep`, each trimmed.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(sep, at);
    out.push_back(cli::trim(text.substr(at, end == text.npos ? text.npos : end - at)));
    if (end == text.npos) return out;
    at = end + 1;
  }
}

// A node of a Forwarded "for=" parameter: "192.0.2.1", "192.0.2.1:80", "[2001:db8::1]" or
// "[2001:db8::1]:80", quoted or not. "unknown" and hidden names give nothing.
std::optional<address> forwardedNode(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.starts_with('[')) {
    const std::size_t close = v.find(']');
    if (close == v.npos) return std::nullopt;
    const std::string_view rest = v.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    return parseAddress(v.substr(1, close - 1));
  }
  if (const std::size_t colon = v.find(':'); colon != v.npos) v = v.substr(0, colon);
  const auto a = parseAddress(v);
  return a && a->isV4() ? a : std::nullopt;
}

// The hops of the Forwarded fields, nearest last; nothing if one cannot be read.
std::optional<std::vector<std::optional<address>>> forwardedHops(
    const std::vector<std::string_view>& fields) {
  std::vector<std::optional<address>> hops;
  for (const std::string_view field : fields) {
    for (const std::string_view element : split(field, ',')) {
      std::optional<std::string_view> node;
      for (const std::string_view pair : split(element, ';')) {
        const std::size_t eq = pair.find('=');
        if (eq == pair.npos) return std::nullopt;
        if (cli::asciiEqualFold(cli::trim(pair.substr(0, eq)), "for")) {
          node = cli::trim(pair.substr(eq + 1));
        }
      }
      if (!node) return std::nullopt;
      hops.push_back(forwardedNode(*node));
    }
  }
  return hops;
}

std::optional<std::vector<std::optional<address>>> forwardedForHops(
    const std::vector<std::string_view>& fields) {
  std::vector<std::optional<address>> hops;
  for (const std::string_view field : fields) {
    for (const std::string_view element : split(field, ',')) {
      const auto a = parseAddress(element);
      if (!a) return std::nullopt;
      hops.push_back(a);
    }
  }
  return hops;
}

}  // namespace

bool network::holds(const address& a) const {
  int bits = prefix;
  for (std::size_t i = 0; i < a.bytes.size() && bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((a.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::expected<std::vector<network>, cli::Error> parseNetworks(std::string_view text) {
  std::vector<network> out;
  for (const std::string_view item : split(text, ',')) {
    const auto fail = [&] {
      return std::unexpected(cli::Error("不是有效的网段: \"" + std::string(item) +
                                        "\"（应为如 10.0.0.0/8 或 2001:db8::/32 的 CIDR）"));
    };
    const std::size_t slash = item.find('/');
    const auto base = parseAddress(item.substr(0, slash));
    if (!base) return fail();
    const int width = base->isV4() ? 32 : 128;
    int bits = width;
    if (slash != item.npos) {
      const std::string_view digits = item.substr(slash + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
      if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits < 0 ||
          bits > width) {
        return fail();
      }
    }
    out.push_back({*base, bits + (128 - width)});
  }
  return out;
}

address clientAddress(const address& peer, const std::vector<std::string_view>& xForwardedFor,
                      const std::vector<std::string_view>& forwarded,
                      const std::vector<network>& trusted) {
  const auto isTrusted = [&](const address& a) {
    for (const network& n : trusted) {
      if (n.holds(a)) return true;
    }
    return false;
  };
  if (!isTrusted(peer)) return peer;
  const auto hops = !forwarded.empty() ? forwardedHops(forwarded) : forwardedForHops(xForwardedFor);
  if (!hops || hops->empty()) return peer;
  for (auto hop = hops->rbegin(); hop != hops->rend(); ++hop) {
    if (!*hop) return peer;  // an unknown or hidden hop: who sent it cannot be told
    if (!isTrusted(**hop)) return **hop;
  }
  return *hops->front();
}

std::string addressString(const address& a) {
  char text[INET6_ADDRSTRLEN];
  if (a.isV4()) {
    inet_ntop(AF_INET, a.bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, a.bytes.data(), text, sizeof text);
  }
  return text;
}

}  // namespace orvale::server
