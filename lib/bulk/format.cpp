#include "bulk/format.h"

#include <algorithm>

#include "base/text.h"
#include "client/report.h"

namespace orvale::cli::bulk {
namespace {

const jsonField* resultField(std::string_view name) {
  for (const auto table : {resultFields(), resultDetailFields()}) {
    for (const jsonField& f : table) {
      if (f.key == name) return &f;
    }
  }
  return nullptr;
}

// The text of one field of a result: strings as they are, booleans as true and false, numbers
// as JSON writes them, and a number the data does not have (an AS number 0) as nothing.
std::string_view fieldText(const Result& r, const jsonField& f, std::string& scratch) {
  const void* member = f.member(const_cast<Result*>(&r));
  switch (f.kind) {
    case jsonKind::boolean:
      return *static_cast<const bool*>(member) ? "true" : "false";
    case jsonKind::integer: {
      const auto n = *static_cast<const std::int64_t*>(member);
      scratch = n == 0 ? "" : std::to_string(n);
      return scratch;
    }
    case jsonKind::number: {
      const auto& n = *static_cast<const std::optional<double>*>(member);
      scratch.clear();
      if (n) appendJSONNumber(scratch, n);
      return scratch;
    }
    default:
      return *static_cast<const std::string*>(member);
  }
}

void appendTSVValue(std::string& out, std::string_view value) {
  // A tab would split the field: it is written as the escape the other control characters get.
  for (std::size_t at = 0;;) {
    const std::size_t tab = std::min(value.find('\t', at), value.size());
    appendTerminalSafe(out, value.substr(at, tab - at));
    if (tab == value.size()) return;
    out += "\\t";
    at = tab + 1;
  }
}

}  // namespace

void appendCSVValue(std::string& out, std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

formatter::formatter(outputFormat format, std::vector<std::string> fields)
    : format_(format), fields_(std::move(fields)) {
  // By default orvale's own members, as before the service sent more.
  if (fields_.empty() && (format_ == outputFormat::csv || format_ == outputFormat::tsv)) {
    for (const jsonField& f : resultFields()) fields_.emplace_back(f.key);
  }
  if (format_ == outputFormat::jsonl) {
    const bool withCached = std::ranges::find(fields_, kCachedField) != fields_.end();
    if (withCached) runs_.emplace_back();
    for (const std::string& name : fields_) {
      if (name == kCachedField) {
        runs_.emplace_back();
        continue;
      }
      jsonField f = *resultField(name);
      f.omitEmpty = false;  // a field asked for by name is always there
      (withCached ? runs_.back() : table_).push_back(f);
    }
  }
}

std::string formatter::header() const {
  if (format_ != outputFormat::csv && format_ != outputFormat::tsv) return {};
  std::string out;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += format_ == outputFormat::csv ? ',' : '\t';
    out += fields_[i];
  }
  out += '\n';
  return out;
}

void formatter::append(std::string& out, const Result& r, bool cached) const {
  switch (format_) {
    case outputFormat::text:
      appendResultLine(out, r);
      return;
    case outputFormat::jsonl:
      if (!runs_.empty()) {
        appendWithCached(out, r, cached);
      } else if (table_.empty()) {
        appendRecord(out, resultFields(), &r, jsonStyle{});
      } else {
        appendRecord(out, table_, &r, jsonStyle{});
      }
      out += '\n';
      return;
    case outputFormat::csv:
    case outputFormat::tsv:
      break;
  }
  std::string safe, number;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::string_view value = fields_[i] == kCachedField
                                       ? (cached ? "true" : "false")
                                       : fieldText(r, *resultField(fields_[i]), number);
    if (format_ == outputFormat::tsv) {
      if (i > 0) out += '\t';
      appendTSVValue(out, value);
    } else {
      if (i > 0) out += ',';
      safe.clear();
      appendTerminalSafe(safe, value);
      appendCSVValue(out, safe);
    }
  }
  out += '\n';
}

// Each run of members is written as a record of its own, and the records joined into one: the
// field tables have no member for what is not the service's.
void formatter::appendWithCached(std::string& out, const Result& r, bool cached) const {
  out += '{';
  bool first = true;
  std::string part;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (i > 0) {
      out += first ? "" : ",";
      out += cached ? "\"cached\":true" : "\"cached\":false";
      first = false;
    }
    if (runs_[i].empty()) continue;
    part.clear();
    appendRecord(part, runs_[i], &r, jsonStyle{});
    out += first ? "" : ",";
    out.append(part, 1, part.size() - 2);
    first = false;
  }
  out += '}';
}

}  // namespace orvale::cli::bulk
