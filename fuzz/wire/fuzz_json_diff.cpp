// readRecord against the plain reference reader: for any document, the same error (syntax
// faults, early ends, the first kind mismatch) and the same record, byte for byte. Each document
// is read twice into the same record, so merging into what an earlier read left is compared too.
#include <charconv>

#include "fuzz.h"
#include "wire/json.h"
#include "wire/records.h"

using namespace orvale;
using cli::jsonField;
using cli::jsonKind;

namespace {

// Every kind of field, nested and embedded, with names that exercise exact and folded matching.
struct inner {
  std::string Name;
  std::int64_t Count = 0;
  std::vector<std::string> Tags;
};
struct outer {
  std::string Key;
  bool Flag = false;
  std::int64_t Count = 0;
  inner Embedded;
  inner Nested;
  std::vector<inner> Items;
  std::vector<std::string> List;
  std::string Odd;
  std::optional<double> Share;
};

std::span<const jsonField> innerFields() {
  static constexpr jsonField fields[] = {
      cli::bindField<&inner::Name>("name"),
      cli::bindField<&inner::Count>("count"),
      cli::bindField<&inner::Tags>("tags"),
  };
  return fields;
}
std::span<const jsonField> outerFields() {
  static constexpr jsonField fields[] = {
      cli::bindField<&outer::Key>("key"),
      cli::bindField<&outer::Flag>("flag"),
      cli::bindField<&outer::Count>("reset_at"),
      cli::bindEmbedded<&outer::Embedded>(innerFields),
      cli::bindRecord<&outer::Nested>("nested", innerFields),
      cli::bindRecord<&outer::Items>("items", innerFields),
      cli::bindField<&outer::List>("ips", true),
      cli::bindField<&outer::Odd>("na\u00efve\"k"),
      cli::bindField<&outer::Share>("share"),
  };
  return fields;
}

// The record's contents as raw bytes: strings unaltered, so that a string that is not valid
// UTF-8 on one side cannot hide behind the writer's replacement characters.
void dump(std::span<const jsonField> table, void* record, std::string& out) {
  for (const auto& f : table) {
    void* v = f.member(record);
    const auto text = [&out](const std::string& s) {
      out += std::to_string(s.size()) + ":" + s + ";";
    };
    switch (f.kind) {
      case jsonKind::string:
        text(*static_cast<std::string*>(v));
        break;
      case jsonKind::boolean:
        out += *static_cast<bool*>(v) ? "t;" : "f;";
        break;
      case jsonKind::integer:
        out += std::to_string(*static_cast<std::int64_t*>(v)) + ";";
        break;
      case jsonKind::number: {
        const auto& n = *static_cast<std::optional<double>*>(v);
        char buf[32];
        out += n ? std::string(buf, std::to_chars(buf, buf + sizeof buf, *n).ptr) + ";" : "-;";
        break;
      }
      case jsonKind::stringList:
        out += "[";
        for (const auto& s : *static_cast<std::vector<std::string>*>(v)) text(s);
        out += "]";
        break;
      case jsonKind::recordList:
        out += "[";
        for (std::size_t i = 0; i < f.list->size(v); ++i) dump(f.nested(), f.list->at(v, i), out);
        out += "]";
        break;
      case jsonKind::record:
      case jsonKind::embedded:
        out += "{";
        dump(f.nested(), v, out);
        out += "}";
        break;
    }
  }
}

template <class T>
void compare(std::string_view document, std::span<const jsonField> table) {
  T fast, plain;
  for (int round = 0; round < 2; ++round) {
    const auto got = cli::readRecord(document, table, &fast);
    const auto want = cli::readRecordReference(document, table, &plain);
    fuzz::check(got.has_value() == want.has_value(), "both readers succeed or both fail",
                got ? "ok" : got.error().text(), want ? "ok" : want.error().text());
    if (!got) {
      fuzz::check(got.error().text() == want.error().text(), "the same error", got.error().text(),
                  want.error().text());
    }
    std::string a, b;
    dump(table, &fast, a);
    dump(table, &plain, b);
    fuzz::check(a == b, "the same record", a, b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document = fuzz::asText(data, size);
  compare<outer>(document, outerFields());
  compare<cli::batchResponse>(document, cli::batchResponseFields());
  compare<cli::batchResponse>(document, cli::serviceBatchFields());
  compare<cli::singleResponse>(document, cli::singleResponseFields());
  compare<cli::errorEnvelope>(document, cli::errorEnvelopeFields());
  return 0;
}
