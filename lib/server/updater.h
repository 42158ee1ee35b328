// Puts new MaxMind DB files in the place of the ones the service answers from, after checking
// them: `orvale-server install-data DIR FILE...`, which the data updater (orvale-update-data)
// runs on what it fetched. A file renamed into DIR is taken up by a running service by itself.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/io.h"

namespace orvale::server {

using cli::Error;

// No city or ASN file comes near this; a larger one is not what it claims to be.
inline constexpr std::uintmax_t kMaxDataFile = std::uintmax_t{2} << 30;

// What the checks learnt of one file.
struct mmdbFacts {
  std::string type;       // the metadata's database_type
  long long builtAt = 0;  // the metadata's build_epoch
  std::uintmax_t size = 0;
};

// The checks that need no other file: a regular file of at most kMaxDataFile bytes that
// libmaxminddb opens, whose type names a city or ASN database, and whose first records (found
// by walking its search tree) decode and hold what that layout must hold: a country on each
// (country_code, or a country, registered country or continent map), a city on at least one;
// an autonomous_system_number on each of an ASN file.
std::expected<mmdbFacts, Error> inspectMMDB(const std::string& path);

// Whether `candidate` may replace `current` (nothing: no file in place yet): the same type, built
// later, and no smaller than half nor larger than four times the file in use. A file built at the
// same time is no error: false, nothing to replace. Fails for one built earlier.
std::expected<bool, Error> isNewer(const mmdbFacts& candidate,
                                   const std::optional<mmdbFacts>& current);

// `install-data DIR FILE...`: checks every FILE against DIR/its name, and only when all pass
// renames each newer one into DIR (copied beside its place first when on another file system).
// Exit status 0 (installed or already current), 1 (a file failed its checks: nothing replaced)
// or 2 (bad command line).
int installData(const std::vector<std::string>& args, const cli::writer& out,
                const cli::writer& err);

}  // namespace orvale::server
