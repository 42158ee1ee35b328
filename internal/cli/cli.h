// The command package's entry points: Run for the process, run for everything else.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"

namespace orvale::cli {

// An output stream: takes bytes and says whether they were written.
using writer = std::function<Status(std::string_view bytes)>;
// The environment lookup: a variable's value, empty when it is not set.
using getenvFunc = std::function<std::string(std::string_view name)>;
// The lookup of the user's configuration folder.
using userConfigDirFunc = std::function<std::expected<std::string, Error>()>;

// Gathers the process's inputs and runs once. argv[0] is the program name and is skipped.
int Run(int argc, char** argv);

// One whole run: returns the exit status 0, 1 or 2. `userConfigDir` may be empty (no lookup).
int run(const std::vector<std::string>& args, const writer& stdoutWriter,
        const writer& stderrWriter, const getenvFunc& getenv,
        const userConfigDirFunc& userConfigDir);

// "0.1.0 (abc1234)", from the build-time version and revision.
std::string versionString();
// The same, from given values; versionString() calls it with the build's own.
std::string versionString(std::string_view version, std::string_view commit);

}  // namespace orvale::cli
