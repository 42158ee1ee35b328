// Proxy choice from the environment variables and NO_PROXY matching, for any variable values
// and any request host.
#include <charconv>

#include "client/proxy.h"
#include "fuzz.h"

using namespace orvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // HTTP_PROXY, HTTPS_PROXY, NO_PROXY, REQUEST_METHOD, the request's scheme selector, its port
  // and its host.
  const auto parts = fuzz::fields(fuzz::asText(data, size), 7);
  const cli::getenvFunc getenv = [&parts](std::string_view name) -> std::string {
    if (name == "HTTP_PROXY") return std::string(parts[0]);
    if (name == "https_proxy") return std::string(parts[1]);
    if (name == "NO_PROXY") return std::string(parts[2]);
    if (name == "REQUEST_METHOD") return std::string(parts[3]);
    return {};
  };
  const cli::proxySettings settings = cli::proxySettingsFromEnv(getenv);
  const std::string_view scheme = !parts[4].empty() && (parts[4][0] & 1) ? "https" : "http";
  int port = 0;
  std::from_chars(parts[5].data(), parts[5].data() + parts[5].size(), port);
  const auto proxy = cli::proxyFor(cli::readProxyRules(settings), scheme, parts[6], port);
  if (proxy && !proxy->empty()) {
    // What libcurl is handed always names its scheme.
    fuzz::check(proxy->find("://") != std::string::npos, "a proxy address with a scheme", *proxy);
  }
  return 0;
}
