// The operator's commands beside the service: keys (new, list, revoke, plan) on a keys file, and
// usage, which reads what each key has used from the quota store.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"

namespace orvale::server {

// orvale-server keys new|list|revoke|plan …: the arguments after "keys". A new key is printed
// once, on `out`, and the file gets only its digest. The file is rewritten whole through a
// temporary file in its folder and a rename, keeping its owner and mode, so a running service
// (which takes up a keys file replaced by a rename) never reads half of it; commands that change
// it hold a lock on it meanwhile, so that commands run together take turns. Exit status 0, 1 (the
// file could not be read, locked or written, or the new key could not be shown: then it is not
// added) or 2 (bad arguments, a label or plan that is not there).
int runKeysCommand(const std::vector<std::string>& args, const cli::writer& out,
                   const cli::writer& err);

// orvale-server usage --keys FILE [--state …] [--json] [service options]: each key's label,
// plan, today's use, what is left and its minute, read from the store without counting anything.
int runUsageCommand(const std::vector<std::string>& args, const cli::writer& out,
                    const cli::writer& err, const cli::getenvFunc& getenv);

}  // namespace orvale::server
