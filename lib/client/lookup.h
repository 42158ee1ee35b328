// Looking up every address of a run: one GET for a single address, POST batches of 100 otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "client/cli.h"
#include "client/settings.h"
#include "wire/records.h"

namespace orvale::cli {

inline constexpr std::size_t batchSize = 100;

struct lookupResult {
  std::vector<Result> results;  // one per address, in order
  Quota quota;                  // the last answer's
};

// Looks every address up through one client, so the batches share their connection. `getenv`
// gives the client its proxy and trust-store settings; every request names the program as
// `userAgent`. On error nothing of the batches that already succeeded is returned.
std::expected<lookupResult, Error> lookupAll(const options& settings,
                                             const std::vector<std::string>& addresses,
                                             const getenvFunc& getenv, std::string_view userAgent);

}  // namespace orvale::cli
