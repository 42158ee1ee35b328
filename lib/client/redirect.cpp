/*
 * Builds each request of a redirect chain from the one before it. nextHop copies the previous hop,
 * then filters its headers by the flags in redirectChain, which it also updates, so one chain
 * object must be passed through all hops in order.
 */
#include "client/redirect.h"

#include "base/text.h"

namespace orvale::cli {
namespace {

bool isBodyHeader(std::string_view name) {
  for (std::string_view c :
       {"Content-Type", "Content-Encoding", "Content-Language", "Content-Location"}) {
    if (asciiEqualFold(name, c)) return true;
  }
  return false;
}

}  // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isCredentialHeader(std::string_view name) {
  for (std::string_view c : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2",
                             "Proxy-Authorization", "Proxy-Authenticate"}) {
    if (asciiEqualFold(name, c)) return true;
  }
  return false;
}

bool sameSite(const hopAddress& first, const hopAddress& next) {
  if (next.host == first.host) return true;
  if (next.host.find_first_of(":%") != std::string::npos) return false;
  // The dot check keeps "myhost" from passing as a subdomain of "host", while "a.host" does.
  return next.host.size() > first.host.size() && next.host.ends_with(first.host) &&
         next.host[next.host.size() - first.host.size() - 1] == '.';
}

hop nextHop(const hop& previous, int status, hopAddress target, redirectChain& chain) {
  hop next;
  next.where = std::move(target);
  next.method = previous.method;
  // Only the pointer is copied, so the body string must outlive the hops that use it.
  next.body = previous.body;
  if (status == 301 || status == 302 || status == 303) {
    next.method = "GET";
    next.body = nullptr;
    chain.bodyDropped = true;
  }
  // The key never travels in the clear once the chain has left TLS.
  const bool leavesTLS = previous.where.scheme == "https" && next.where.scheme == "http";
  // Compared with the first address, not the previous one; returning to the first site does not
  // restore credentials.
  if (!sameSite(chain.first, next.where) || leavesTLS) chain.credentials = false;
  for (const auto& kv : previous.headers) {
    if (!chain.credentials && isCredentialHeader(kv.first)) continue;
    if (chain.bodyDropped && isBodyHeader(kv.first)) continue;
    next.headers.push_back(kv);
  }
  if (!leavesTLS) next.referer = previous.where.url;
  return next;
}

}  // namespace orvale::cli
