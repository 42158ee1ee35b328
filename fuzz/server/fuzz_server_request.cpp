// The server's reading of a request: the query parameter "ip" of any target and the address in
// it, any Accept-Encoding value, and a batch body read as batchRequest.
#include <algorithm>

#include "fuzz.h"
#include "server/address.h"
#include "server/wire.h"
#include "wire/records.h"

using namespace orvale;

namespace {

// An accepted address is plain ASCII with at most an interface name for a zone: what the answer
// echoes can never be bytes that are not text.
void checkAddress(std::string_view text) {
  if (!server::parseAddress(text)) return;
  fuzz::check(std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7f; }),
              "an accepted address is printable ASCII", text);
  const auto zone = text.find('%');
  fuzz::check(zone == std::string_view::npos || text.size() - zone - 1 <= 15,
              "a zone is no longer than an interface name", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto ip = server::queryParameter(text, "ip");
  if (ip) fuzz::check(ip->size() <= text.size(), "a decoded value is never longer");
  if (ip) checkAddress(*ip);
  checkAddress(text);
  const std::string decoded = server::decodeQueryComponent(text);
  fuzz::check(decoded.size() <= text.size(), "decoding never lengthens", decoded, text);
  (void)server::acceptsGzip(text);

  cli::batchRequest request;
  if (cli::readJSON(text, request)) {
    const std::string body = cli::writeJSON(request, {.indent = false, .escapeHTML = true});
    cli::batchRequest again;
    fuzz::check(cli::readJSON(body, again).has_value() && again.IPs == request.IPs,
                "a batch body written by the client reads back", body);
  }
  return 0;
}
