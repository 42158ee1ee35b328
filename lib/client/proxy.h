// Proxy choice from the environment, per request.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "client/cli.h"

namespace orvale::cli {

// The proxy settings as the environment gives them, read once per run.
struct proxySettings {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is not empty
};

proxySettings proxySettingsFromEnv(const getenvFunc& getenv);

// The settings read for use, once per run rather than at every request and redirect.
struct proxyRules {
  // Each proxy for libcurl with scheme and port spelled out ("http://h:3128",
  // "socks5h://u:p@h:1080"); "" when the variable is unset or not a proxy address.
  std::string http;
  std::string https;
  std::vector<std::string> noProxy;  // the entries, trimmed and in lower case, empty ones left out
  bool cgi = false;
};

proxyRules readProxyRules(const proxySettings& settings);

// The proxy for a request to scheme://host:port (host without brackets, port always given):
// one of the rules' proxy addresses, or "" to go direct; an error when the request must not be
// sent (an http address in a CGI environment with an http proxy set).
std::expected<std::string, Error> proxyFor(const proxyRules& rules, std::string_view scheme,
                                           std::string_view host, int port);

}  // namespace orvale::cli
