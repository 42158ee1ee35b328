#include "support/tempdir.h"

#include <stdlib.h>

#include <fstream>

namespace orvale::testsupport {

tempDir::tempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvale-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

tempDir::~tempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string tempDir::write(const std::string& name, const std::string& content) const {
  const std::filesystem::path file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
  return file.string();
}

}  // namespace orvale::testsupport
