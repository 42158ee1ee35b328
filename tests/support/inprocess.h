// Drives whole runs in-process with a made-up environment, and temp folders for real files.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"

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

// A fresh folder under the system's temp folder, removed with everything in it at the end.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the relative path `name`, creating folders on the way; returns the path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace orvale::testsupport
