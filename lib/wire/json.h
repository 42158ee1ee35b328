// JSON reading into plain records and writing them back, driven by a field table per record.
//
// A record type is made readable and writable by one function that returns its table:
//
//   struct fileConfig { std::string URL, APIKey, Timeout; };
//
//   std::span<const jsonField> fileConfigFields() {
//     static constexpr jsonField fields[] = {
//         bindField<&fileConfig::URL>("url"),
//         bindField<&fileConfig::APIKey>("api_key"),
//         bindField<&fileConfig::Timeout>("timeout"),
//     };
//     return fields;
//   }
//
//   fileConfig cfg;
//   Status st = readRecord(text, fileConfigFields(), cfg);     // st.error().text() is English
//   std::string out = writeRecord(cfg, fileConfigFields(), {.indent = true});
//
// The kind of a field follows from its member's type: std::string, bool, std::int64_t,
// std::optional<double> and std::vector<std::string> need only the key; a nested record or a
// std::vector of records also needs the nested table (bindRecord), and a record whose members stand
// in the including object without a key of their own uses bindEmbedded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors.h"

namespace orvale::cli {

// How a record is written: compact (no white space) or indented by two spaces with one line feed
// after the value; "<", ">" and "&" escaped or not.
struct jsonStyle {
  bool indent = false;
  bool escapeHTML = false;
};

enum class jsonKind { string, boolean, integer, record, stringList, recordList, embedded, number };

struct jsonField;
using jsonTable = std::span<const jsonField> (*)();

// Type-erased access to a std::vector of records, so the reader can grow and reuse elements.
struct jsonListOps {
  std::size_t (*size)(const void* list);
  void (*resize)(void* list, std::size_t n);
  void* (*at)(void* list, std::size_t i);
};

// One row of a record's table. Build rows with bindField / bindRecord / bindEmbedded.
struct jsonField {
  std::string_view key;  // empty for an embedded record
  jsonKind kind;
  void* (*member)(void* record);      // the field inside a record of the table's type
  jsonTable nested = nullptr;         // record, recordList and embedded kinds
  const jsonListOps* list = nullptr;  // recordList only
  // Left out of written JSON when empty: a string "", an integer 0, a number without a value.
  bool omitEmpty = false;
  // Printable ASCII without " and \: a member name of exactly these bytes in a document is this
  // key without any decoding.
  bool plainKey = false;
  // A scalar that another service may send in a kind of its own under the same name: a value of
  // another kind (or an integer out of range) leaves the member empty instead of failing the read.
  bool lenient = false;
};

namespace jsonDetail {
template <class>
struct memberTraits;
template <class C, class T>
struct memberTraits<T C::*> {
  using record = C;
  using type = T;
};

template <auto M>
void* memberOf(void* record) {
  using C = typename memberTraits<decltype(M)>::record;
  return &(static_cast<C*>(record)->*M);
}

template <class T>
struct isVector : std::false_type {};
template <class T>
struct isVector<std::vector<T>> : std::true_type {
  using element = T;
};

constexpr bool isPlainKey(std::string_view key) {
  for (const char c : key) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

template <class V>
inline constexpr jsonListOps kListOpsFor = {
    [](const void* l) { return static_cast<const V*>(l)->size(); },
    [](void* l, std::size_t n) { static_cast<V*>(l)->resize(n); },
    [](void* l, std::size_t i) -> void* { return &(*static_cast<V*>(l))[i]; },
};
}  // namespace jsonDetail

// A string, boolean, signed 64-bit integer, number (a double that may be absent) or
// list-of-strings member under `key`.
template <auto M>
constexpr jsonField bindField(std::string_view key, bool omitEmpty = false) {
  using T = typename jsonDetail::memberTraits<decltype(M)>::type;
  jsonKind kind;
  if constexpr (std::is_same_v<T, std::string>) {
    kind = jsonKind::string;
  } else if constexpr (std::is_same_v<T, bool>) {
    kind = jsonKind::boolean;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    kind = jsonKind::integer;
  } else if constexpr (std::is_same_v<T, std::optional<double>>) {
    kind = jsonKind::number;
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>, "unsupported field type");
    kind = jsonKind::stringList;
  }
  return {key,     kind,      &jsonDetail::memberOf<M>,   nullptr,
          nullptr, omitEmpty, jsonDetail::isPlainKey(key)};
}

// A nested record, or a std::vector of records, under `key`, described by `table`.
template <auto M>
constexpr jsonField bindRecord(std::string_view key, jsonTable table) {
  using T = typename jsonDetail::memberTraits<decltype(M)>::type;
  jsonField f{key, jsonKind::record, &jsonDetail::memberOf<M>, table};
  if constexpr (jsonDetail::isVector<T>::value) {
    f.kind = jsonKind::recordList;
    f.list = &jsonDetail::kListOpsFor<T>;
  }
  f.plainKey = jsonDetail::isPlainKey(key);
  return f;
}

// A record whose members are read and written in the including object's place.
template <auto M>
constexpr jsonField bindEmbedded(jsonTable table) {
  return {{}, jsonKind::embedded, &jsonDetail::memberOf<M>, table};
}

// Checks that `document` is exactly one JSON value surrounded only by JSON white space.
// The error is a one-line English description such as
// "invalid character 'x' looking for beginning of value at offset 12".
Status validateJSON(std::string_view document);

// Validates the whole document, then reads its members into `record` by `table`. A null document
// leaves the record as it is. On a kind mismatch the rest is still read and the first mismatch in
// document order is returned, e.g. "cannot read string into field quota.used of type int64".
Status readRecord(std::string_view document, std::span<const jsonField> table, void* record);
template <class T>
Status readRecord(std::string_view document, std::span<const jsonField> table, T& record) {
  return readRecord(document, table, static_cast<void*>(&record));
}

// The plain reader that defines correct reading: the same contract and results as readRecord,
// written as directly as the reading rules read, with nothing tuned. For tests and fuzzing.
Status readRecordReference(std::string_view document, std::span<const jsonField> table,
                           void* record);

// Appends the JSON text of `record` in `style`; the indented form ends in one line feed.
void appendRecord(std::string& out, std::span<const jsonField> table, const void* record,
                  jsonStyle style);
template <class T>
std::string writeRecord(const T& record, std::span<const jsonField> table, jsonStyle style) {
  std::string out;
  appendRecord(out, table, &record, style);
  return out;
}

// Appends `value` as a JSON number in its shortest exact form; null when it has none or is not
// finite.
void appendJSONNumber(std::string& out, std::optional<double> value);

// Appends `text` as a JSON string literal, quotation marks included.
void appendJSONString(std::string& out, std::string_view text, bool escapeHTML);

// Whether two member names are equal under Unicode simple case folding, rune by rune.
bool unicodeEqualFold(std::string_view a, std::string_view b);
// The Unicode simple case folding of one code point (CaseFolding's C and S entries; the Turkic
// T entries left out): r itself when it has none.
char32_t simpleFold(char32_t r);

}  // namespace orvale::cli
