// The JSON reader on every record the program reads, and the configuration file. Whatever reads
// without error, written out in each style, reads back and is written the same again. A batch
// answer read onto the end of a run's list gives what a fresh answer gives, and leaves the list's
// earlier results alone.
#include "client/config.h"
#include "fuzz.h"
#include "wire/json.h"
#include "wire/records.h"

using namespace orvale;
using cli::jsonStyle;

namespace {

// The configuration file's keys, as config.cpp binds them, so that a read file can be written.
std::span<const cli::jsonField> configFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindField<&cli::fileConfig::URL>("url"),
      cli::bindField<&cli::fileConfig::APIKey>("api_key"),
      cli::bindField<&cli::fileConfig::Timeout>("timeout"),
  };
  return fields;
}

std::string write(const cli::fileConfig& c, jsonStyle style) {
  return cli::writeRecord(c, configFields(), style);
}
template <class T>
std::string write(const T& record, jsonStyle style) {
  return cli::writeJSON(record, style);
}

template <class T>
void roundTrip(std::string_view document) {
  T first;
  if (!cli::readJSON(document, first)) return;
  for (const jsonStyle style :
       {jsonStyle{}, jsonStyle{.indent = true}, jsonStyle{.indent = false, .escapeHTML = true}}) {
    const std::string written = write(first, style);
    T again;
    const auto read = cli::readJSON(written, again);
    fuzz::check(read.has_value(), "a written record reads back", read ? "" : read.error().text(),
                written);
    const std::string rewritten = write(again, style);
    fuzz::check(rewritten == written, "a record read back is written the same", rewritten, written);
  }
}

void appendedLikeFresh(std::string_view document) {
  cli::batchResponse fresh;
  const auto want = cli::readJSON(document, fresh);
  std::vector<cli::Result> run(1);
  run[0].IP = "earlier";
  cli::batchAppend onto{&run, 1, {}};
  const auto got = cli::readJSON(document, onto);
  const std::string wantText = want ? "" : want.error().text();
  const std::string gotText = got ? "" : got.error().text();
  fuzz::check(gotText == wantText, "the same outcome read in place", gotText, wantText);
  fuzz::check(run.size() >= 1 && run[0].IP == "earlier", "earlier results kept", "", "");
  const std::string appended =
      cli::writeJSON(cli::batchResponse{{run.begin() + 1, run.end()}, onto.quota}, {});
  const std::string expected = cli::writeJSON(fresh, {});
  fuzz::check(appended == expected, "the same results read in place", appended, expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document = fuzz::asText(data, size);
  roundTrip<cli::singleResponse>(document);
  roundTrip<cli::batchResponse>(document);
  appendedLikeFresh(document);
  roundTrip<cli::errorEnvelope>(document);
  roundTrip<cli::batchRequest>(document);
  roundTrip<cli::Result>(document);
  roundTrip<cli::Quota>(document);
  roundTrip<cli::fileConfig>(document);
  return 0;
}
