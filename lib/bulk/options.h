// The command line of orvale-bulk: its options, their grammar and the usage text.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/io.h"
#include "client/flags.h"

namespace orvale::cli::bulk {

enum class outputFormat { text, jsonl, csv, tsv };

inline constexpr int kDefaultParallel = 4;
inline constexpr int kMaxParallel = 64;
// How long a cached answer is used: the service's data changes monthly at most.
inline constexpr std::chrono::seconds kDefaultCacheTTL{7 * 24 * 3600};
// The --fields name that says whether an answer came from the local cache.
inline constexpr std::string_view kCachedField = "cached";

// The parsed command line. Every field starts at its default.
struct bulkFlags {
  // -u, -k, -c and -t, in orvale's own record, so that the settings are worked out by the very
  // code orvale uses (resolveOptions); `settings.set` names the ones given.
  flagValues settings;
  std::vector<std::string> files;  // "-" is standard input; empty means standard input
  std::optional<outputFormat> format;
  std::vector<std::string> fields;  // checked names of Result's JSON members, in the order given
  bool extract = false;
  // Which addresses count (-4, -6, --skip-reserved, --first) and where to look (--column).
  bool onlyIPv4 = false, onlyIPv6 = false, skipReserved = false, firstOnly = false;
  std::string column;
  bool summary = false;  // --summary: counts by country, region, operator and AS instead
  std::size_t top = 10;  // --top: rows of each dimension in the summary
  bool strict = false;
  bool dedupe = true;
  bool quiet = false;
  int parallel = kDefaultParallel;
  std::string remainingPath;                          // empty: not asked for
  std::optional<std::chrono::milliseconds> retryFor;  // --retry-for
  bool cache = true;                                  // --no-cache turns it off
  std::chrono::seconds cacheTTL = kDefaultCacheTTL;   // --cache-ttl
  bool clearCache = false;
  bool help = false;
  bool version = false;
};

// Parses the arguments (without the program name). Options and files may be mixed; "--" ends the
// options. The error's text is the one-line message, without the program's name.
std::expected<bulkFlags, Error> parseBulkFlags(const std::vector<std::string>& args);

// The names --fields accepts, in the order of the service's records: orvale's members, then those
// only orvale-server sends, then orvale-bulk's own ("cached").
const std::vector<std::string_view>& fieldNames();

// Writes the usage text to `out`; a failed write is ignored.
void printBulkUsage(const writer& out);

}  // namespace orvale::cli::bulk
