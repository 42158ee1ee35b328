// The reading of iso-codes' files: any bytes as the gettext catalogue, and as the ISO 3166-2 list
// with a catalogue that translates every name. A match found must be one the catalogue holds.
#include <cstring>

#include "fuzz.h"
#include "server/subdivisions.h"

using namespace orvale;

namespace {

// A catalogue of one message, original → translation, laid out as msgfmt writes it.
std::string catalogue(std::string_view original, std::string_view translation) {
  std::string out(28, '\0');
  const std::uint32_t head[] = {0x950412de, 0, 1, 28, 36};
  std::memcpy(out.data(), head, sizeof head);
  const std::uint32_t first = 44, second = first + static_cast<std::uint32_t>(original.size()) + 1;
  const std::uint32_t table[] = {static_cast<std::uint32_t>(original.size()), first,
                                 static_cast<std::uint32_t>(translation.size()), second};
  out.append(reinterpret_cast<const char*>(table), sizeof table);
  out.append(original);
  out += '\0';
  out.append(translation);
  out += '\0';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  (void)server::readMessageCatalog(text);

  const auto parts = fuzz::fields(text, 3);  // list, name looked for, its country
  auto names = server::subdivisionNames::fromText(parts[0], catalogue("Zhejiang Sheng", "浙江省"));
  if (names) {
    const std::string_view zh = (*names)->chinese(parts[2], "", parts[1]);
    fuzz::check(zh.empty() || zh == "浙江省", "a name found is one the catalogue holds",
                std::string(zh));
  }
  (void)server::foldPlaceName(parts[1]);
  return 0;
}
