// The output formats of orvale-bulk: orvale's text lines, JSON lines, CSV and TSV, with a choice
// of fields.
#pragma once

#include <string>
#include <vector>

#include "bulk/options.h"
#include "wire/json.h"
#include "wire/records.h"

namespace orvale::cli::bulk {

// Writes results one line each in one format. Service text cannot drive a terminal in any of
// them: text, CSV and TSV escape control characters as orvale's text report does, and JSON
// escapes them by its own rules.
class formatter {
 public:
  // `fields` empty means every field (CSV, TSV) or every member as orvale writes them (JSON).
  formatter(outputFormat format, std::vector<std::string> fields);

  // The header row for CSV and TSV, with its line feed; "" for the other formats.
  std::string header() const;
  // Appends the line of one result, with its line feed; `cached` fills the field "cached" (an
  // answer from the local cache).
  void append(std::string& out, const Result& r, bool cached = false) const;

 private:
  outputFormat format_;
  std::vector<std::string> fields_;
  std::vector<jsonField> table_;  // JSON lines with chosen fields: the members, in order
  // JSON lines with "cached" among the chosen fields: the members before each "cached", and
  // those after the last one.
  std::vector<std::vector<jsonField>> runs_;
  void appendWithCached(std::string& out, const Result& r, bool cached) const;
};

// CSV quoting (RFC 4180): the value as it is, or between double quotes with each double quote
// doubled when it holds a comma, a double quote, a CR or an LF.
void appendCSVValue(std::string& out, std::string_view value);

}  // namespace orvale::cli::bulk
