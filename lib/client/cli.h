// The command package's entry points: Run for the process, run for everything else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/version.h"

namespace orvale::cli {

// Gathers the process's inputs and runs once. argv[0] is the program name and is skipped.
int Run(int argc, char** argv);

// One whole run: returns the exit status 0, 1 or 2. `userConfigDir` may be empty (no lookup).
int run(const std::vector<std::string>& args, const writer& stdoutWriter,
        const writer& stderrWriter, const getenvFunc& getenv,
        const userConfigDirFunc& userConfigDir);

// "0.1.0 (abc1234)", from the build-time version and revision.
std::string versionString();

}  // namespace orvale::cli
