// The effective settings of a run and their checks.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "cli/errors.h"

namespace orvale::cli {

// Trims and checks a service base address and writes it in its normal form: scheme http or
// https in lower case, a host, no query or fragment, no trailing slash.
std::expected<std::string, Error> normalizeBaseURL(std::string_view text);

}  // namespace orvale::cli
