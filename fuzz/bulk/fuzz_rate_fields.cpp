// The service's rate fields (RateLimit-Policy, RateLimit), read to pace orvale-bulk's requests:
// any text gives a window with sane figures or none, and a window comes only from a request
// policy with a state of the same name.
//
// Input: the policy field, a NUL, the state field.
#include "bulk/pacing.h"
#include "fuzz.h"

using namespace orvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::fields(fuzz::asText(data, size), 2);
  const auto w = cli::bulk::requestWindow(parts[0], parts[1]);
  if (!w) return 0;
  fuzz::check(w->quota > 0 && w->remaining >= 0 && w->resetSeconds >= 0 && w->windowSeconds >= 0,
              "a window with impossible figures", parts[0], parts[1]);
  fuzz::check(
      parts[0].find(';') != std::string_view::npos && parts[1].find("r=") != std::string_view::npos,
      "a window from fields without parameters", parts[0], parts[1]);
  return 0;
}
