// The command line: the options, their grammar, and the usage text.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"
#include "client/cli.h"

namespace orvale::cli {

inline constexpr std::string_view defaultBaseURL = "http://127.0.0.1:8080";

// The parsed command line. Every field starts at its default; only given options overwrite it.
struct flagValues {
  std::string baseURL{defaultBaseURL};
  std::string apiKey;
  std::string configPath;
  duration timeout = defaultTimeout;
  bool asJSON = false;
  bool version = false;
  // The option names that were given, as typed but without dashes and value ("u", "url").
  std::set<std::string, std::less<>> set;
};

enum class parseOutcome { success, help, error };

// What parseFlags gives back. On `help` and `error` the usage text (and for `error` the message
// line before it) has already been written, `addresses` and `values.set` are empty, and nothing of
// `values` is to be used.
struct parsedFlags {
  parseOutcome outcome = parseOutcome::success;
  flagValues values;
  std::vector<std::string> addresses;  // the arguments left after the options, as typed
  std::optional<Error> error;          // set exactly when outcome is `error`; text is the message
};

// Parses the arguments (without the program name); messages and usage go to `out`.
parsedFlags parseFlags(const std::vector<std::string>& args, const writer& out);

// Writes the 28-line usage text to `out`; a failed write is ignored.
void printUsage(const writer& out);
// The usage lines of -u, -k and -c, which orvale-bulk takes too and reads the same way.
std::string settingsUsage();

// Whether either name of an option stands in `set`; an empty short name never matches.
bool flagGiven(const flagValues& values, std::string_view longName, std::string_view shortName);

}  // namespace orvale::cli
