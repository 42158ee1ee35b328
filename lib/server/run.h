// One run of the server process: options, keys, database, listening, shutdown on a signal.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "server/keys.h"
#include "server/options.h"

namespace orvale::server {

// The name of the environment variable with comma-separated keys.
inline constexpr std::string_view kKeysVariable = "ORVALE_SERVER_KEYS";

// The keys and plans from --keys (when given) and the keys of ORVALE_SERVER_KEYS (on the default
// plan), together, with what to warn about them; fails on an unreadable or malformed keys file
// and when no key is configured at all.
std::expected<keysFile, Error> loadKeys(const serverOptions& options,
                                        const cli::getenvFunc& getenv);

// The whole process: exit status 0 (stopped by SIGINT/SIGTERM, or help/version shown), 1 (the
// database or the listening address failed) or 2 (bad command line, no keys). Blocks SIGINT and
// SIGTERM in the calling thread, so call it from main before any other thread exists.
int runServer(const std::vector<std::string>& args, const cli::writer& out, const cli::writer& err,
              const cli::getenvFunc& getenv);

// Gathers the process's inputs and calls runServer.
int Main(int argc, char** argv);

}  // namespace orvale::server
