// The URL parser and writer, request addresses and query escaping. A written URL is the
// canonical form: parsing it again gives it back. Query values survive the client's escaping and
// the server's decoding.
#include "client/url.h"
#include "fuzz.h"
#include "server/wire.h"

using namespace orvale;

namespace {

// The one known exception to "a written URL parses": a zone identifier holding bytes outside
// ASCII is written with escapes that the host rules refuse (the model behaviour does the same).
bool hasZone(const cli::parsedURL& url) { return url.host.find('%') != std::string::npos; }

// Only for absolute URLs, the only kind the program writes: a relative reference whose path
// starts with "//" has no written form that reads back.
void canonicalForm(std::string_view text) {
  const auto url = cli::parseURL(text);
  if (!url || url->scheme.empty()) return;
  const std::string once = cli::writeURL(*url);
  const auto again = cli::parseURL(once);
  if (!again && hasZone(*url)) return;
  fuzz::check(again.has_value(), "a written URL parses", once, text);
  fuzz::check(cli::writeURL(*again) == once, "a written URL is written the same again",
              cli::writeURL(*again), once);
}

void requestAddresses(std::string_view base, std::string_view value) {
  const auto address = cli::requestAddress(base, "/api/v1/lookup");
  if (address && !cli::parseURL(base)->scheme.empty() && !hasZone(*cli::parseURL(base))) {
    fuzz::check(cli::parseURL(*address).has_value(), "a request address parses", *address, base);
    if (const auto query = cli::withQuery(*address, "ip", value)) {
      fuzz::check(cli::parseURL(*query).has_value(), "an address with a query parses", *query);
    }
  }
  const auto target = cli::withQuery("http://127.0.0.1:8080/api/v1/lookup", "ip", value);
  fuzz::check(target.has_value(), "a query on a fixed address");
  const auto decoded = server::queryParameter(*target, "ip");
  fuzz::check(decoded.has_value() && *decoded == value, "the server decodes the client's query",
              decoded.value_or("(absent)"), value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::asText(data, size), 2);
  canonicalForm(parts[0]);
  requestAddresses(parts[0], parts[1]);
  return 0;
}
