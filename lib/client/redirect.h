// The redirect rules of one request: which answers redirect, how each next request is made from
// the one before, and which headers are credentials. Pure: no I/O and no libcurl, so the rules
// can be read and tested on their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvale::cli {

// The chain stops at its tenth redirect answer, which is not followed.
inline constexpr int kMaxRedirects = 10;

using headerFields = std::vector<std::pair<std::string, std::string>>;

// One request address, with what the rules and the exchange need to know about it.
struct hopAddress {
  std::string url;         // as handed to libcurl: ASCII only, no user information, no fragment
  std::string scheme;      // "http" or "https"
  std::string host;        // lower case, ASCII form, without brackets
  int port = 0;            // always given, the scheme's default when the address names none
  std::string hostHeader;  // the host as written, with the port when the address names one
};

// One request of a chain as it goes on the wire.
struct hop {
  hopAddress where;
  std::string method;
  const std::string* body = nullptr;  // nullptr: no body
  headerFields headers;               // the caller's, in order
  std::string referer;                // empty: none
};

// What carries over between the requests of one chain.
struct redirectChain {
  hopAddress first;
  bool credentials = true;  // once dropped, never restored
  bool bodyDropped = false;
};

// 301, 302, 303, 307 and 308.
bool isRedirectStatus(int status);

// Authorization, cookies and their proxy and challenge forms, by name without regard to case.
bool isCredentialHeader(std::string_view name);

// Whether credentials may go from the chain's first address to `next`: the same host name or
// one of its subdomains, on any port. An IPv6 address literal has no subdomains.
bool sameSite(const hopAddress& first, const hopAddress& next);

// The request that follows `previous` once its answer, of `status`, sent it on to `target`.
// 301, 302 and 303 turn it into a GET without body and body headers, for the rest of the chain;
// credentials are dropped for good once the chain leaves the first site or goes from https to
// http; the Referer names the previous address, except from https to http.
hop nextHop(const hop& previous, int status, hopAddress target, redirectChain& chain);

}  // namespace orvale::cli
