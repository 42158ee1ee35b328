// parseFlags on any argument list (the input cut at NUL bytes), and what its result promises.
#include "client/flags.h"
#include "fuzz.h"

using namespace orvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = fuzz::asText(data, size);
  while (!rest.empty() && args.size() < 64) {
    const std::size_t cut = rest.find('\0');
    args.emplace_back(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }
  std::string written;
  const cli::writer out = [&written](std::string_view bytes) -> cli::Status {
    written += bytes;
    return {};
  };
  const cli::parsedFlags parsed = cli::parseFlags(args, out);
  using cli::parseOutcome;
  fuzz::check(parsed.error.has_value() == (parsed.outcome == parseOutcome::error),
              "an error exactly on the error outcome");
  if (parsed.outcome == parseOutcome::success) {
    fuzz::check(written.empty(), "nothing written on success", written);
    fuzz::check(parsed.addresses.size() <= args.size(), "addresses come from the arguments");
  } else {
    fuzz::check(parsed.addresses.empty() && parsed.values.set.empty(),
                "help and error leave no addresses and no set options");
    fuzz::check(!written.empty(), "help and error write the usage text");
  }
  return 0;
}
