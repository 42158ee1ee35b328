#include "cli/proxy.h"

namespace orvale::cli {

// Placeholder until proxy choice is built: every request goes direct.
proxySettings proxySettingsFromEnv(const getenvFunc&) { return {}; }

std::expected<std::string, Error> proxyFor(const proxySettings&, std::string_view, std::string_view,
                                           int) {
  return std::string();
}

}  // namespace orvale::cli
