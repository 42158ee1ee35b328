// Simplified Chinese names of countries' subdivisions (provinces, states), from the ISO 3166-2
// list and its zh_CN translations that Debian's iso-codes package ships.
//
//   auto names = subdivisionNames::open(kIsoCodesJSON, kIsoCodesCatalog);
//   names->chinese("CN", "ZJ", "") == "浙江省"          // by code, as GeoIP2-style files give it
//   names->chinese("CN", "", "Zhejiang") == "浙江省"    // by name, as the data writes it
//
// A name matches when both sides agree after folding case and accents and dropping the words
// that only say what kind of subdivision it is ("Zhejiang Sheng", "Hong Kong SAR"). Nothing is
// guessed: a subdivision the list does not have, or has no translation for, gives "".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"

namespace orvale::server {

using cli::Error;

inline constexpr const char* kIsoCodesJSON = "/usr/share/iso-codes/json/iso_3166-2.json";
inline constexpr const char* kIsoCodesCatalog = "/usr/share/locale/zh_CN/LC_MESSAGES/iso_3166-2.mo";

// The messages of a GNU gettext catalogue (.mo), original → translation; entries with a
// context, plural forms and the header entry are left out. Fails on a file that is not one.
std::expected<std::unordered_map<std::string, std::string>, Error> readMessageCatalog(
    std::string_view bytes);

// A subdivision name folded for matching: lower case, accents and punctuation dropped, the words
// that only name the kind of subdivision dropped from the end ("Zhejiang Sheng" → "zhejiang").
std::string foldPlaceName(std::string_view name);
// The same for a name of ASCII only, written into `out` without allocating: what a lookup folds.
// Nothing when the name is not ASCII or its fold does not fit.
std::optional<std::string_view> foldASCIIPlaceName(std::string_view name, std::span<char> out);

// A hash for maps keyed by std::string that are searched by a string_view without making a
// string first.
struct textHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class subdivisionNames {
 public:
  // Reads the ISO 3166-2 list (JSON) and its catalogue of Chinese names. Fails with a Chinese
  // message naming the file that cannot be read.
  static std::expected<std::unique_ptr<subdivisionNames>, Error> open(const std::string& list,
                                                                      const std::string& catalog);
  // The same from the files' contents, for tests and fuzzing.
  static std::expected<std::unique_ptr<subdivisionNames>, Error> fromText(std::string_view list,
                                                                          std::string_view catalog);

  // The Chinese name of the subdivision of `country` (ISO 3166-1 alpha-2) with `code` (the part
  // after "CN-"), or, when no code is given or it is unknown, with the English `name`; "" when
  // neither finds a translated subdivision.
  std::string_view chinese(std::string_view country, std::string_view code,
                           std::string_view name) const;

  // How many subdivisions have a Chinese name.
  std::size_t size() const { return byCode_.size(); }

 private:
  // "CN-ZJ" → 浙江省
  std::unordered_map<std::string, std::string, textHash, std::equal_to<>> byCode_;
  // "CN" + '\0' + folded name → 浙江省; top-level subdivisions win over nested ones of the same
  // name.
  std::unordered_map<std::string, std::string, textHash, std::equal_to<>> byName_;
};

}  // namespace orvale::server
