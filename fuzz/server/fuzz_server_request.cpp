// The server's reading of a request: the query parameter "ip" of any target, any
// Accept-Encoding value, and a batch body read as batchRequest.
#include "fuzz.h"
#include "server/wire.h"
#include "wire/records.h"

using namespace orvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const auto ip = server::queryParameter(text, "ip");
  if (ip) fuzz::check(ip->size() <= text.size(), "a decoded value is never longer");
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
