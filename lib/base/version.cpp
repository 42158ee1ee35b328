#include "base/version.h"

#include "base/text.h"

namespace orvale::cli {

std::string versionString(std::string_view version, std::string_view commit) {
  std::string v(trim(version));
  if (v.empty()) v = "dev";
  const std::string_view c = trim(commit);
  if (!c.empty()) v += " (" + std::string(c) + ")";
  return v;
}

}  // namespace orvale::cli
