// The two reports of a successful lookup: the text report and the JSON report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/errors.h"
#include "client/cli.h"
#include "wire/records.h"

namespace orvale::cli {

// Writes one line per result, an empty line and the quota line, in a single write, with the
// service's texts made terminal-safe (see appendTerminalSafe); returns the writer's error
// unchanged (the runner decides which failures to report).
Status printHuman(const writer& out, const std::vector<Result>& results, const Quota& quota);

// Appends the text report's line for one result: the address, two blanks, the place, and " · "
// and the operator when there is one, terminal-safe, with its line feed.
void appendResultLine(std::string& out, const Result& r);

// The quota line without its line feed, e.g. "每日额度不限；速率不限"; the reset time is made
// terminal-safe.
std::string quotaText(const Quota& quota);

// Decimal text with a comma before every group of three digits: -1,234,567.
std::string formatNumber(std::int64_t n);

// Writes exactly one result as a singleResponse, any other number as a batchResponse, indented
// and without HTML escaping, in a single write; returns the writer's error unchanged.
Status printJSON(const writer& out, const std::vector<Result>& results, const Quota& quota);

}  // namespace orvale::cli
