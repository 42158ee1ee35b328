#include "client/proxy.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "base/ipaddr.h"
#include "base/text.h"
#include "base/uri.h"

namespace orvale::cli {
namespace {

// ---- small text helpers ----------------------------------------------------------------------

bool isUnreserved(char c) {
  return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// A run of decimal digits as a number no larger than `max`; nullopt for anything else.
std::optional<int> parseNumber(std::string_view s, int max) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (!isAsciiDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

// ---- addresses ---------------------------------------------------------------------------------

// A request host as an address, if it is one. A zone ("fe80::1%eth0") names the interface, not
// the address, so it takes no part in matching.
std::optional<ipBytes> hostAddress(std::string_view host) {
  if (host.find(':') != std::string_view::npos) host = host.substr(0, host.find('%'));
  return parseIP(host);
}

bool isLoopback(const ipBytes& ip) {
  if (isIPv4(ip)) return ip[12] == 127;
  constexpr ipBytes kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

bool prefixMatches(const ipBytes& a, const ipBytes& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// ---- NO_PROXY ----------------------------------------------------------------------------------

// Whether a CIDR entry ("10.0.0.0/8", "2001:db8::/32") covers `ip`. An entry that is not a valid
// block covers nothing. An IPv4 block covers only IPv4 addresses and an IPv6 block only IPv6 ones.
bool cidrCovers(std::string_view entry, const std::optional<ipBytes>& ip) {
  const std::size_t slash = entry.find('/');
  const auto net = parseIP(entry.substr(0, slash));
  if (!net) return false;
  const bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
  const auto bits = parseNumber(entry.substr(slash + 1), v4 ? 32 : 128);
  if (!bits || !ip || isIPv4(*ip) != v4) return false;
  return prefixMatches(*net, *ip, v4 ? 96 + *bits : *bits);
}

// Splits "host:port", "[v6]:port", "[v6]" and a bare host or IPv6 address; an empty port means
// any port. Only one colon means a port; more than one without brackets is an IPv6 address
// without port.
std::optional<hostPort> splitEntry(std::string_view entry) {
  const auto split = splitHostPort(entry);
  if (!split) return std::nullopt;
  if (!split->bracketed && split->port.find(':') != std::string_view::npos) {
    return hostPort{.host = entry, .port = {}};
  }
  return *split;
}

// Whether one NO_PROXY entry (trimmed, lower case, not "*") exempts host:port. `host` is in lower
// case; `ip` is set when the host is an address literal.
bool entryExempts(std::string_view entry, std::string_view host, const std::optional<ipBytes>& ip,
                  int port) {
  if (entry.find('/') != std::string_view::npos) return cidrCovers(entry, ip);
  const auto split = splitEntry(entry);
  if (!split || split->host.empty()) return false;
  if (!split->port.empty()) {
    // A port that is not a number can never equal the request's port.
    const auto entryPort = parseNumber(split->port, 65535);
    if (!entryPort || *entryPort != port) return false;
  }
  if (const auto entryIP = parseIP(split->host)) return ip && *entryIP == *ip;
  if (ip) return false;  // host names never match address literals
  std::string_view name = split->host;
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.starts_with(".")) return host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

std::vector<std::string> noProxyEntries(std::string_view noProxy) {
  std::vector<std::string> entries;
  while (true) {
    const std::size_t comma = noProxy.find(',');
    std::string entry = asciiLower(trim(noProxy.substr(0, comma)));
    if (!entry.empty()) entries.push_back(std::move(entry));
    if (comma == std::string_view::npos) return entries;
    noProxy.remove_prefix(comma + 1);
  }
}

bool noProxyExempts(const std::vector<std::string>& entries, std::string_view host,
                    const std::optional<ipBytes>& ip, int port) {
  for (const std::string& entry : entries) {
    if (entry == "*" || entryExempts(entry, host, ip, port)) return true;
  }
  return false;
}

// ---- the proxy value ---------------------------------------------------------------------------

struct proxyAddress {
  std::string scheme;  // http, https or socks5h
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // brackets included for IPv6
  int port = 0;
};

// Decodes %XX escapes of the user information; nullopt for a broken escape or a character that
// has no place there.
std::optional<std::string> decodeUserinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (!validEscapeAt(s, i)) return std::nullopt;
      i += 2;
    } else if (!isAsciiAlnum(c) && kAllowed.find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  return percentDecode(s);
}

// libcurl decodes the user and password of a proxy address, so every byte that could end them
// early or be misread (":", "@", "/", "%", ...) travels escaped.
std::string encodeUserinfo(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      out += '%';
      appendHexByte(out, static_cast<unsigned char>(c), hexCase::upper);
    }
  }
  return out;
}

bool validHostName(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!isUnreserved(c)) return false;
  }
  return true;
}

int defaultProxyPort(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 1080;
}

// Reads "scheme://[user[:password]@]host[:port][/...]"; a value without "://" is an http proxy
// given as host[:port]. Anything else, an unknown scheme included, is no proxy at all.
std::optional<proxyAddress> parseProxy(std::string_view value) {
  if (value.empty()) return std::nullopt;
  proxyAddress proxy;
  proxy.scheme = "http";
  if (const std::string_view scheme = schemePrefix(value);
      isSchemeName(scheme) && value.substr(scheme.size() + 1).starts_with("//")) {
    proxy.scheme = asciiLower(scheme);
    value.remove_prefix(scheme.size() + 3);
  }
  if (proxy.scheme == "socks5") proxy.scheme = "socks5h";  // names are resolved by the proxy
  if (proxy.scheme != "http" && proxy.scheme != "https" && proxy.scheme != "socks5h") {
    return std::nullopt;
  }
  std::string_view authority = value.substr(0, value.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    proxy.user = decodeUserinfo(userinfo.substr(0, colon));
    if (!proxy.user) return std::nullopt;
    if (colon != std::string_view::npos) {
      proxy.password = decodeUserinfo(userinfo.substr(colon + 1));
      if (!proxy.password) return std::nullopt;
    }
    authority.remove_prefix(at + 1);
  }
  const auto split = splitEntry(authority);
  if (!split) return std::nullopt;
  if (split->bracketed) {
    if (split->host.find(':') == std::string_view::npos || !parseIPv6(split->host)) {
      return std::nullopt;
    }
    proxy.host = "[" + std::string(split->host) + "]";
  } else {
    if (!validHostName(split->host)) return std::nullopt;
    proxy.host = split->host;
  }
  proxy.port = defaultProxyPort(proxy.scheme);
  if (!split->port.empty()) {
    const auto port = parseNumber(split->port, 65535);
    if (!port || *port == 0) return std::nullopt;
    proxy.port = *port;
  }
  return proxy;
}

std::string proxyText(const proxyAddress& proxy) {
  std::string out = proxy.scheme + "://";
  if (proxy.user) {
    out += encodeUserinfo(*proxy.user);
    if (proxy.password) out += ":" + encodeUserinfo(*proxy.password);
    out += "@";
  }
  return out + proxy.host + ":" + std::to_string(proxy.port);
}

// The first non-empty value among the names, in order.
std::string firstSet(const getenvFunc& getenv, std::string_view upper, std::string_view lower) {
  std::string value = getenv(upper);
  return value.empty() ? getenv(lower) : value;
}

}  // namespace

proxySettings proxySettingsFromEnv(const getenvFunc& getenv) {
  proxySettings settings;
  settings.httpProxy = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  settings.httpsProxy = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  settings.noProxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  settings.cgi = !getenv("REQUEST_METHOD").empty();
  return settings;
}

proxyRules readProxyRules(const proxySettings& settings) {
  proxyRules rules;
  if (const auto proxy = parseProxy(settings.httpProxy)) rules.http = proxyText(*proxy);
  if (const auto proxy = parseProxy(settings.httpsProxy)) rules.https = proxyText(*proxy);
  rules.noProxy = noProxyEntries(settings.noProxy);
  rules.cgi = settings.cgi;
  return rules;
}

std::expected<std::string, Error> proxyFor(const proxyRules& rules, std::string_view scheme,
                                           std::string_view host, int port) {
  const std::string lowerScheme = asciiLower(scheme);
  std::string_view proxy;
  if (lowerScheme == "https") proxy = rules.https;
  if (lowerScheme == "http") proxy = rules.http;
  if (proxy.empty()) return std::string();
  // In CGI the client can set HTTP_PROXY through a "Proxy:" request header, so an http proxy
  // there may be the attacker's: refuse to send http requests at all rather than go direct and
  // hide that the setting was dropped.
  if (lowerScheme == "http" && rules.cgi) {
    return fail("refusing to send an http request in a CGI environment with an http proxy set");
  }
  const std::string lowerHost = asciiLower(host);
  const auto ip = hostAddress(lowerHost);
  if (lowerHost == "localhost" || (ip && isLoopback(*ip))) {
    return std::string();
  }
  if (noProxyExempts(rules.noProxy, lowerHost, ip, port)) return std::string();
  return std::string(proxy);
}

}  // namespace orvale::cli
