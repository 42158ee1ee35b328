// Temporary folders for tests that need real files.
#pragma once

#include <filesystem>
#include <string>

namespace orvale::testsupport {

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
