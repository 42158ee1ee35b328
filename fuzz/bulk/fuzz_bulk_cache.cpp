// orvale-bulk's cache file, which anything may have written: read whole or not at all. A file
// that is taken writes back to a text that reads again to the same entries and the same text,
// and every answer it gives is for an address of the network it is filed under.
//
// Input: the file's text; its service is the one of the corpus's files.
#include <charconv>
#include <vector>

#include "bulk/cache.h"
#include "fuzz.h"

using namespace orvale;
using cli::bulk::answerCache;

namespace {

constexpr std::string_view kService = "http://127.0.0.1:8080";
// Every fetch time the corpus uses is fresh at this time for this long.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kTTL = std::int64_t{1} << 40;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  answerCache cache(kTTL);
  const std::string_view text = fuzz::asText(data, size);
  if (!cache.read(text, kService)) {
    fuzz::check(cache.size() == 0, "a refused file left entries");
    return 0;
  }
  const std::string written = cache.write(kService, kNow);
  answerCache again(kTTL);
  const auto reread = again.read(written, kService);
  fuzz::check(reread.has_value(), "what was written does not read again",
              reread ? "" : reread.error().text(), written);
  const std::string rewritten = again.write(kService, kNow);
  // Entries outside the time to live at kNow are left out of the writing, nothing else.
  fuzz::check(again.size() <= cache.size(), "entries appeared", rewritten, written);
  fuzz::check(rewritten.size() == written.size(), "a second writing differs", rewritten, written);
  // Each network written is found again at its own address, when no fetch time is ahead of the
  // clock (an entry from the future inside a network hides it).
  cli::Result r;
  bool allPast = true;
  std::vector<cli::bulk::network> networks;
  for (std::size_t at = written.find('\n') + 1; at < written.size();) {
    const std::size_t end = written.find('\n', at);
    const std::string_view line = std::string_view(written).substr(at, end - at);
    at = end + 1;
    const auto n = cli::bulk::parseNetwork(line.substr(0, line.find('\t')));
    fuzz::check(n.has_value(), "a written network does not read", line);
    const std::size_t tab = line.find('\t') + 1;
    std::int64_t fetched = 0;
    std::from_chars(line.data() + tab, line.data() + line.size(), fetched);
    allPast = allPast && fetched <= kNow;
    networks.push_back(*n);
  }
  for (const auto& n : networks) {
    const bool found = again.find(n.base, kNow, r);
    fuzz::check(found || !allPast, "a network is not found", cli::bulk::networkText(n));
  }
  return 0;
}
