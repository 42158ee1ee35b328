#include "client/url.h"

#include <algorithm>

#include "base/ipaddr.h"
#include "base/text.h"
#include "base/uri.h"

namespace orvale::cli {
namespace {

// The parts of a URL differ in which bytes they may hold unescaped.
enum class part { path, host, zone, userPassword, queryComponent, fragment };

// Inside the parser a failure is just its reason; parseURL puts the address in front.
using reason = std::string;

bool oneOf(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool shouldEscape(unsigned char c, part p) {
  if (isAsciiAlnum(static_cast<char>(c)) || oneOf("-_.~", c)) return false;
  // Sub-delimiters may stand in a host name; ":" and the brackets belong to port and IP literal;
  // < > and " are left alone because the parser refuses %-escaped ASCII in hosts.
  if ((p == part::host || p == part::zone) && oneOf("!$&'()*+,;=:[]<>\"", c)) return false;
  if (oneOf("$&+,/:;=?@", c)) {
    switch (p) {
      case part::path:
        return c == '?';
      case part::userPassword:
        // ":" separates name and password, so it must be escaped inside either.
        return c == '@' || c == '/' || c == '?' || c == ':';
      case part::queryComponent:
        return true;
      case part::fragment:
        return false;
      default:
        break;
    }
  }
  return p != part::fragment || !oneOf("!()*", c);
}

std::string escape(std::string_view text, part p) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && p == part::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, p)) {
      out += '%';
      appendHexByte(out, c, hexCase::upper);
    } else {
      out += ch;
    }
  }
  return out;
}

reason escapeError(std::string_view escape) { return "invalid URL escape " + quote(escape); }

// Checks one escape at text[i] ("%" already seen) for the rules of part `p`.
std::expected<void, reason> checkEscape(std::string_view text, std::size_t i, part p) {
  const std::string_view esc = text.substr(i, 3);
  if (!validEscapeAt(text, i)) return std::unexpected(escapeError(esc));
  const auto value = static_cast<unsigned char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
  // A host may escape only non-ASCII bytes, and "%" itself for a zone. A zone may escape
  // anything it could hold plainly, and blanks, which some systems put into interface names.
  if (p == part::host && value < 0x80 && esc != "%25") return std::unexpected(escapeError(esc));
  if (p == part::zone && esc != "%25" && value != ' ' && shouldEscape(value, part::host)) {
    return std::unexpected(escapeError(esc));
  }
  return {};
}

// Checks the escapes (and, in hosts, the plain characters) of `text`, then decodes it.
std::expected<std::string, reason> unescape(std::string_view text, part p) {
  const bool hostLike = p == part::host || p == part::zone;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      if (auto ok = checkEscape(text, i, p); !ok) return std::unexpected(ok.error());
      i += 3;
      continue;
    }
    if (hostLike && c < 0x80 && shouldEscape(c, p)) {
      return std::unexpected("invalid character " + quote(text.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  return percentDecode(text);
}

bool hasControlByte(std::string_view text) {
  return std::ranges::any_of(text, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

struct schemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// A text that opens with something other than a scheme name (a digit, say) is a relative
// reference; one that opens with a bare colon is refused.
std::expected<schemeSplit, reason> splitScheme(std::string_view text) {
  if (text.starts_with(':')) return std::unexpected("missing protocol scheme");
  const std::string_view scheme = schemePrefix(text);
  if (!isSchemeName(scheme)) return schemeSplit{{}, text};
  return schemeSplit{scheme, text.substr(scheme.size() + 1)};
}

bool validPort(std::string_view digits) { return std::ranges::all_of(digits, isAsciiDigit); }

reason portError(std::string_view port) { return "invalid port " + quote(port) + " after host"; }

// Checks the text between the brackets, without its zone: an IPv6 address, the only kind of IP
// literal a URL may hold.
std::expected<void, reason> checkIPLiteral(std::string_view literal) {
  const std::size_t percent = literal.find('%');
  const std::string_view address = literal.substr(0, percent);
  if (percent != std::string_view::npos && percent + 1 == literal.size()) {
    return std::unexpected("invalid host: IP address " + quote(literal) + " has an empty zone");
  }
  if (percent == std::string_view::npos && parseIPv4(address)) {
    return std::unexpected("invalid IP-literal");
  }
  if (!parseIPv6(address)) {
    return std::unexpected("invalid host: unable to parse IP address " + quote(literal));
  }
  return {};
}

// "[" address ["%25" zone] "]" [":" port]
std::expected<std::string, reason> parseBracketedHost(std::string_view host) {
  const auto split = splitHostPort(host);
  if (!split && split.error() == hostPortFault::noClosingBracket) {
    return std::unexpected("missing ']' in host");
  }
  const std::size_t close = host.rfind(']');
  if (!split || !validPort(split->port)) return std::unexpected(portError(host.substr(close + 1)));
  const std::size_t zone = host.substr(0, close).find("%25");
  const std::size_t end = zone == std::string_view::npos ? close : zone;
  if (auto ok = checkIPLiteral(host.substr(1, end - 1)); !ok) return std::unexpected(ok.error());
  if (zone == std::string_view::npos) return unescape(host, part::host);
  auto address = unescape(host.substr(0, zone), part::host);
  if (!address) return address;
  auto zoneText = unescape(host.substr(zone, close - zone), part::zone);
  if (!zoneText) return zoneText;
  auto tail = unescape(host.substr(close), part::host);
  if (!tail) return tail;
  return *address + *zoneText + *tail;
}

std::expected<std::string, reason> parseHost(std::string_view scheme, std::string_view host) {
  if (host.starts_with('[')) return parseBracketedHost(host);
  if (host.find('[') != std::string_view::npos) return std::unexpected("invalid IP-literal");
  // In http and https a host name never holds a colon, so the port starts at the first one;
  // in other schemes only what follows the last one can be the port.
  const bool web = scheme == "http" || scheme == "https";
  const std::size_t colon = web ? splitHostPort(host)->host.size() : host.rfind(':');
  if (colon < host.size() && !validPort(host.substr(colon + 1))) {
    return std::unexpected(portError(host.substr(colon)));
  }
  return unescape(host, part::host);
}

std::expected<void, reason> parseUserInfo(std::string_view info, parsedURL& url) {
  const bool allowed = std::ranges::all_of(info, [](char ch) {
    return isAsciiAlnum(ch) ||
           std::string_view("-._:~!$&'()*+,;=%@").find(ch) != std::string_view::npos;
  });
  if (!allowed) return std::unexpected("invalid userinfo");
  const std::size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), part::userPassword);
  if (!name) return std::unexpected(name.error());
  url.hasUser = true;
  url.username = std::move(*name);
  if (colon == std::string_view::npos) return {};
  auto password = unescape(info.substr(colon + 1), part::userPassword);
  if (!password) return std::unexpected(password.error());
  url.hasPassword = true;
  url.password = std::move(*password);
  return {};
}

std::expected<void, reason> parseAuthority(std::string_view authority, parsedURL& url) {
  // The host comes after the last at sign: a password may hold one.
  const std::size_t at = authority.rfind('@');
  auto host =
      parseHost(url.scheme, at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  return parseUserInfo(authority.substr(0, at), url);
}

std::expected<void, reason> setPath(std::string_view raw, parsedURL& url) {
  auto path = unescape(raw, part::path);
  if (!path) return std::unexpected(path.error());
  url.path = std::move(*path);
  if (escape(url.path, part::path) != raw) url.rawPath = raw;
  return {};
}

// Splits off the query; a lone "?" at the very end is remembered rather than kept as a query.
std::string_view cutQuery(std::string_view rest, parsedURL& url) {
  if (rest.ends_with('?') && std::ranges::count(rest, '?') == 1) {
    url.forceQuery = true;
    return rest.substr(0, rest.size() - 1);
  }
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return rest;
  url.rawQuery = rest.substr(q + 1);
  return rest.substr(0, q);
}

// Parses the reference without its fragment.
std::expected<parsedURL, reason> parseReference(std::string_view text) {
  if (hasControlByte(text)) return std::unexpected("invalid control character in URL");
  parsedURL url;
  auto split = splitScheme(text);
  if (!split) return std::unexpected(split.error());
  url.scheme = asciiLower(split->scheme);
  std::string_view rest = cutQuery(split->rest, url);
  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    // Without this a misspelt scheme such as cache_object:x would pass as a path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return std::unexpected("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (auto ok = parseAuthority(authority, url); !ok) return std::unexpected(ok.error());
  } else if (!url.scheme.empty() && rest.starts_with('/')) {
    url.omitHost = true;
  }
  if (auto ok = setPath(rest, url); !ok) return std::unexpected(ok.error());
  return url;
}

Error parseError(std::string_view shown, const reason& why) {
  return Error("parse " + quote(shown) + ": " + why);
}

// Path characters that are fine in an escaped path beyond those that are never escaped.
bool validEncodedPath(std::string_view raw) {
  return std::ranges::all_of(raw, [](char ch) {
    return std::string_view("!$&'()*+,;=:@[]%").find(ch) != std::string_view::npos ||
           !shouldEscape(static_cast<unsigned char>(ch), part::path);
  });
}

void writeAuthority(const parsedURL& url, std::string& out) {
  if (url.scheme.empty() && url.host.empty() && !url.hasUser) return;
  if (url.omitHost && url.host.empty() && !url.hasUser) return;
  if (!url.host.empty() || !url.path.empty() || url.hasUser) out += "//";
  if (url.hasUser) {
    out += escape(url.username, part::userPassword);
    if (url.hasPassword) out += ":" + escape(url.password, part::userPassword);
    out += '@';
  }
  out += escape(url.host, part::host);
}

}  // namespace

std::expected<parsedURL, Error> parseURL(std::string_view text) {
  const std::size_t hash = text.find('#');
  const std::string_view main = text.substr(0, hash);
  auto url = parseReference(main);
  if (!url) return fail(parseError(main, url.error()));
  if (hash == std::string_view::npos || hash + 1 == text.size()) return std::move(*url);
  // A malformed fragment is reported with the whole text, since the fault lies in the part
  // that the usual display leaves out.
  const std::string_view fragment = text.substr(hash + 1);
  if (hasControlByte(fragment)) return fail(parseError(text, "invalid control character in URL"));
  auto decoded = unescape(fragment, part::fragment);
  if (!decoded) return fail(parseError(text, decoded.error()));
  url->fragment = std::move(*decoded);
  return std::move(*url);
}

std::string escapedPath(const parsedURL& url) {
  if (!url.rawPath.empty() && validEncodedPath(url.rawPath)) {
    auto decoded = unescape(url.rawPath, part::path);
    if (decoded && *decoded == url.path) return url.rawPath;
  }
  return escape(url.path, part::path);
}

std::string writeURL(const parsedURL& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    const std::size_t before = out.size();
    writeAuthority(url, out);
    const std::string path = escapedPath(url);
    // Without an authority, a path that starts with "//" would read back as one: write an empty
    // authority in front of it. (A relative reference has no such form; "///" never opens one.)
    if (!url.scheme.empty() && out.size() == before && path.starts_with("//")) out += "//";
    if (!path.empty() && path[0] != '/' && !url.host.empty()) out += '/';
    // A relative path whose first segment holds a colon would read back as a scheme.
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (url.forceQuery || !url.rawQuery.empty()) out += "?" + url.rawQuery;
  if (!url.fragment.empty()) out += "#" + escape(url.fragment, part::fragment);
  return out;
}

std::string queryEscape(std::string_view text) { return escape(text, part::queryComponent); }

std::expected<std::string, Error> requestAddress(std::string_view baseURL, std::string_view path) {
  auto url = parseURL(baseURL);
  if (!url) return fail(Error::wrap("API 地址无效: ", std::move(url.error())));
  std::string_view base = url->path;
  while (base.ends_with('/')) base.remove_suffix(1);
  url->path = std::string(base) + std::string(path);
  // The path is escaped anew, so an escape the base address chose does not survive.
  url->rawPath.clear();
  return writeURL(*url);
}

std::expected<std::string, Error> withQuery(std::string_view address, std::string_view name,
                                            std::string_view value) {
  auto url = parseURL(address);
  if (!url) return fail(std::move(url.error()));
  url->rawQuery = queryEscape(name) + "=" + queryEscape(value);
  url->forceQuery = false;
  return writeURL(*url);
}

}  // namespace orvale::cli
