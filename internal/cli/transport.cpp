#include "cli/transport.h"

namespace orvale::cli {

// Placeholder until the libcurl transport is built: every request fails.
struct httpClient::state {};

httpClient::httpClient(duration, getenvFunc) : state_(std::make_unique<state>()) {}
httpClient::~httpClient() = default;

std::expected<httpResponse, httpFailure> httpClient::send(const httpRequest&, std::size_t) {
  return std::unexpected(httpFailure{httpFailure::stage::request, Error("transport not built")});
}

}  // namespace orvale::cli
