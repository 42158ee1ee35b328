// Drives whole runs in-process with a made-up environment, and temp folders for real files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/cli.h"
#include "support/tempdir.h"

namespace orvale::testsupport {

struct runOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The environment of a run: variables not listed are unset. `configDir` is what the folder
// lookup returns; nullopt means the lookup fails.
struct fakeProcess {
  std::map<std::string, std::string, std::less<>> env;
  std::optional<std::string> configDir;

  cli::getenvFunc getenv() const;
  cli::userConfigDirFunc userConfigDir() const;
  runOutcome run(const std::vector<std::string>& args) const;
};

}  // namespace orvale::testsupport
