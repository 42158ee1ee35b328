// The effective settings of a run and their checks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/errors.h"
#include "client/cli.h"
#include "client/flags.h"

namespace orvale::cli {

// The effective settings of a run.
struct options {
  std::string baseURL;  // normalised: http or https, a host, no query, no trailing slash
  std::string apiKey;   // trimmed, never empty
  duration timeout = defaultTimeout;  // greater than zero
  bool asJSON = false;
};

// Works the settings out from the command line, the environment, the configuration file and the
// defaults, in that order of rank, and checks them. The file is read first of all, so a broken
// file is reported even when the command line gives every setting.
std::expected<options, Error> resolveOptions(const getenvFunc& getenv,
                                             const userConfigDirFunc& userConfigDir,
                                             const flagValues& flags);

// Trims and checks a service base address and writes it in its normal form: scheme http or
// https in lower case, a host, no query or fragment, no trailing slash.
std::expected<std::string, Error> normalizeBaseURL(std::string_view text);

}  // namespace orvale::cli
