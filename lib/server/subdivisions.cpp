#include "server/subdivisions.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/platform.h"
#include "wire/json.h"

namespace orvale::server {
namespace {

// The list is about 700 KB, the catalogue about 100 KB; these leave room for growth and keep a
// wrong path (a disk image, say) from being read whole.
constexpr std::size_t kMaxFile = 16 << 20;

struct isoEntry {
  std::string Code;  // "CN-ZJ"
  std::string Name;  // "Zhejiang Sheng"
  std::string Parent;
};
struct isoList {
  std::vector<isoEntry> Entries;
};

std::span<const cli::jsonField> isoEntryFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindField<&isoEntry::Code>("code"),
      cli::bindField<&isoEntry::Name>("name"),
      cli::bindField<&isoEntry::Parent>("parent"),
  };
  return fields;
}
std::span<const cli::jsonField> isoListFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindRecord<&isoList::Entries>("3166-2", isoEntryFields),
  };
  return fields;
}

// Words that say only what kind of subdivision a name is, in the languages the list writes
// names in (Chinese pinyin, Korean, Japanese romaji, English); dropped from a name's end.
constexpr std::string_view kKindWords[] = {
    "sheng",
    "shi",
    "zizhiqu",
    "uygur",
    "huizu",
    "huizi",
    "zhuangzu",
    "sar",
    "teukbyeolsi",
    "gwangyeoksi",
    "teukbyeoljachisi",
    "teukbyeoljachido",
    "do",
    "province",
    "region",
    "state",
    "oblast",
    "kray",
    "krai",
    "governorate",
    "prefecture",
    "county",
    "municipality",
    "district",
    "department",
    "voivodeship",
    "city",
    "of",
};

// English names that the data uses and the list spells otherwise, by the code they stand for;
// the Chinese name still comes from the list.
struct alias {
  std::string_view country, name, code;
};
constexpr alias kAliases[] = {
    {"CN", "innermongolia", "NM"},
    {"CN", "tibet", "XZ"},
};

bool isKindWord(std::string_view w) {
  return std::ranges::find(kKindWords, w) != std::end(kKindWords);
}

// The alternative spellings in one list name: "Catalunya [Cataluña]" is both, "Madrid, Comunidad
// de" is "Madrid", "Sofia (stolitsa)" is "Sofia", "A / B" is both.
std::vector<std::string_view> spellings(std::string_view name) {
  std::vector<std::string_view> out;
  const auto add = [&out](std::string_view s) {
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (!s.empty()) out.push_back(s);
  };
  if (const auto open = name.find_first_of("[("); open != std::string_view::npos) {
    const auto close = name.find_first_of("])", open);
    if (name[open] == '[' && close != std::string_view::npos) {
      add(name.substr(open + 1, close - open - 1));
    }
    name = name.substr(0, open);
  }
  if (const auto comma = name.find(','); comma != std::string_view::npos) {
    name = name.substr(0, comma);
  }
  for (std::size_t at = 0;;) {
    const auto slash = name.find('/', at);
    add(name.substr(at, slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

std::uint32_t word32(std::string_view bytes, std::size_t at, bool swap) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return swap ? __builtin_bswap32(v) : v;
}

}  // namespace

std::expected<std::unordered_map<std::string, std::string>, Error> readMessageCatalog(
    std::string_view bytes) {
  const auto bad = [](std::string_view why) {
    return std::unexpected(Error("不是有效的 gettext 消息目录: " + std::string(why)));
  };
  if (bytes.size() < 20) return bad("文件太短");
  const std::uint32_t magic = word32(bytes, 0, false);
  if (magic != 0x950412de && magic != 0xde120495) return bad("文件头不对");
  const bool swap = magic == 0xde120495;
  const std::uint64_t count = word32(bytes, 8, swap);
  const std::uint64_t originals = word32(bytes, 12, swap), translations = word32(bytes, 16, swap);
  if (originals + count * 8 > bytes.size() || translations + count * 8 > bytes.size()) {
    return bad("条目表超出文件");
  }
  // One string of the tables: its length and offset, and the NUL after it, inside the file.
  const auto text = [&](std::uint64_t table, std::uint64_t i) -> std::optional<std::string_view> {
    const std::uint64_t length = word32(bytes, table + i * 8, swap);
    const std::uint64_t offset = word32(bytes, table + i * 8 + 4, swap);
    if (offset + length >= bytes.size()) return std::nullopt;
    return bytes.substr(offset, length);
  };
  std::unordered_map<std::string, std::string> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto original = text(originals, i), translation = text(translations, i);
    if (!original || !translation) return bad("字符串超出文件");
    // The header has an empty original, a context is joined by EOT, plurals by NUL.
    if (original->empty() ||
        original->find_first_of(std::string_view("\x04\0", 2)) != std::string_view::npos) {
      continue;
    }
    if (translation->empty() || translation->find('\0') != std::string_view::npos) continue;
    out.emplace(*original, *translation);
  }
  return out;
}

namespace {

// The words of a name, lower case and without accents, each followed by one blank; apostrophes
// join ("Xi'an" is one word), anything else that is no letter or digit parts words. Names of
// ASCII only, as nearly all in the data are, take a path without ICU: each lookup folds one.
std::string spacedWords(std::string_view name) {
  std::string out;
  const auto part = [&out] {
    if (!out.empty() && out.back() != ' ') out += ' ';
  };
  if (std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (const char c : name) {
      if (c == '\'') continue;
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out += c;
      } else if (c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c - 'A' + 'a');
      } else {
        part();
      }
    }
    part();
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(name);
  const icu::UnicodeString decomposed = nfd->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size())), status);
  if (U_FAILURE(status)) return std::string(name);
  for (int32_t i = 0; i < decomposed.length();) {
    const UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    if (c == '\'' || c == 0x2019 || c == 0x02BC) continue;
    if (u_isalnum(c)) {
      icu::UnicodeString(u_tolower(c)).toUTF8String(out);
    } else {
      part();
    }
  }
  part();
  return out;
}

}  // namespace

std::string foldPlaceName(std::string_view name) {
  const std::string spaced = spacedWords(name);
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < spaced.size();) {
    const std::size_t blank = spaced.find(' ', at);
    words.push_back(std::string_view(spaced).substr(at, blank - at));
    at = blank + 1;
  }
  // Keep at least one word: "Shi" alone, or "District of Columbia", is still a name.
  std::size_t first = 0, last = words.size();
  while (last - first > 1 && isKindWord(words[last - 1])) --last;
  while (last - first > 1 && isKindWord(words[first])) ++first;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += words[i];
  return out;
}

std::optional<std::string_view> foldASCIIPlaceName(std::string_view name, std::span<char> out) {
  struct word {
    std::size_t start, end;
  };
  std::array<word, 16> words;
  std::size_t count = 0, size = 0;
  bool inWord = false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (c == '\'') continue;
    const bool lower = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!lower && !(c >= 'A' && c <= 'Z')) {
      inWord = false;
      continue;
    }
    if (!inWord) {
      if (count == words.size()) return std::nullopt;
      words[count++] = {size, size};
      inWord = true;
    }
    if (size == out.size()) return std::nullopt;
    out[size++] = lower ? c : static_cast<char>(c - 'A' + 'a');
    words[count - 1].end = size;
  }
  // The words lie end to end in `out`, so the ones kept are one stretch of it.
  std::size_t first = 0, last = count;
  const auto text = [&](std::size_t i) {
    return std::string_view(out.data() + words[i].start, words[i].end - words[i].start);
  };
  while (last - first > 1 && isKindWord(text(last - 1))) --last;
  while (last - first > 1 && isKindWord(text(first))) ++first;
  if (first == last) return std::string_view(out.data(), 0);
  return std::string_view(out.data() + words[first].start,
                          words[last - 1].end - words[first].start);
}

std::expected<std::unique_ptr<subdivisionNames>, Error> subdivisionNames::open(
    const std::string& list, const std::string& catalog) {
  auto json = cli::readFile(list, kMaxFile);
  if (!json) return std::unexpected(Error::wrap("无法读取 ISO 3166-2 列表: ", json.error()));
  auto mo = cli::readFile(catalog, kMaxFile);
  if (!mo) return std::unexpected(Error::wrap("无法读取 ISO 3166-2 中文名称: ", mo.error()));
  auto names = fromText(*json, *mo);
  if (!names) return std::unexpected(Error(names.error().text() + "（" + list + "）"));
  return names;
}

std::expected<std::unique_ptr<subdivisionNames>, Error> subdivisionNames::fromText(
    std::string_view list, std::string_view catalog) {
  auto messages = readMessageCatalog(catalog);
  if (!messages) return std::unexpected(messages.error());
  isoList entries;
  if (auto st = cli::readRecord(list, isoListFields(), entries); !st) {
    return std::unexpected(Error("ISO 3166-2 列表格式不对: " + st.error().text()));
  }
  std::unique_ptr<subdivisionNames> out(new subdivisionNames());
  // Top-level subdivisions first, so that their names win over a nested one spelled alike.
  std::ranges::stable_partition(entries.Entries,
                                [](const isoEntry& e) { return e.Parent.empty(); });
  for (const isoEntry& e : entries.Entries) {
    const auto dash = e.Code.find('-');
    const auto zh = messages->find(e.Name);
    if (dash == std::string::npos || zh == messages->end() || zh->second == e.Name) continue;
    out->byCode_.emplace(e.Code, zh->second);
    for (std::string_view spelling : spellings(e.Name)) {
      std::string key = e.Code.substr(0, dash);
      key += '\0';
      key += foldPlaceName(spelling);
      out->byName_.emplace(std::move(key), zh->second);
    }
  }
  return out;
}

std::string_view subdivisionNames::chinese(std::string_view country, std::string_view code,
                                           std::string_view name) const {
  // The keys are built on the stack: a lookup of a name in the data makes no string.
  std::array<char, 160> key;
  if (!code.empty() && country.size() + 1 + code.size() <= key.size()) {
    std::ranges::copy(country, key.begin());
    key[country.size()] = '-';
    std::ranges::copy(code, key.begin() + country.size() + 1);
    const auto it = byCode_.find(std::string_view(key.data(), country.size() + 1 + code.size()));
    if (it != byCode_.end()) return it->second;
  }
  if (name.empty() || country.size() + 1 > key.size()) return {};
  const std::span<char> room(key.data() + country.size() + 1, key.size() - country.size() - 1);
  std::string slow;
  std::optional<std::string_view> folded = foldASCIIPlaceName(name, room);
  if (!folded) folded = slow = foldPlaceName(name);
  for (const alias& a : kAliases) {
    if (a.country == country && a.name == *folded) return chinese(country, a.code, "");
  }
  std::string wide;
  std::string_view whole;
  if (folded->data() == room.data()) {
    std::ranges::copy(country, key.begin());
    key[country.size()] = '\0';
    whole = std::string_view(key.data(), country.size() + 1 + folded->size());
  } else {
    wide = std::string(country) + '\0' + std::string(*folded);
    whole = wide;
  }
  const auto it = byName_.find(whole);
  return it == byName_.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace orvale::server
