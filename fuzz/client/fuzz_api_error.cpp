// The text of an error answer for any status and body: an error envelope or an excerpt, always
// one message.
#include "base/text.h"
#include "client/client.h"
#include "fuzz.h"

using namespace orvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int status = 100 + (data[0] | (data[1] << 8)) % 900;
  const std::string_view body = fuzz::asText(data + 2, size - 2);
  const cli::Error e = cli::parseAPIError(status, body);
  cli::errorEnvelope envelope;
  const bool explained = cli::readJSON(body, envelope) && !envelope.Error.Message.empty();
  fuzz::check(!cli::trim(e.text()).empty(), "an error has a text");
  // An excerpt is cut at maxErrorExcerpt bytes; the envelope's texts are not cut.
  if (!explained) {
    fuzz::check(e.text().size() <= 64 + cli::maxErrorExcerpt, "an excerpt is cut", e.text());
  }
  return 0;
}
