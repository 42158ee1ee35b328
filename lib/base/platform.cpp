// What is the same on every system: joining and cleaning paths by the rules of platform_path.h.
// The rest of platform.h is defined in platform_posix.cpp or platform_windows.cpp, whichever
// the build picks (lib/base/CMakeLists.txt).
#include "base/platform.h"

#include <vector>

#include "base/platform_path.h"

namespace orvale::cli {
namespace {

// Lexical cleaning: separators merged and made the platform's own, "." dropped, ".." removing the
// part before it (and dropped at the root), "." for an empty result.
std::string cleanPath(std::string_view path) {
  const char separator = pathSeparator();
  const std::size_t vol = volumeLength(path);
  std::string out;
  for (char c : path.substr(0, vol)) out += isPathSeparator(c) ? separator : c;
  const std::string_view rest = path.substr(vol);
  const bool rooted = !rest.empty() && isPathSeparator(rest[0]);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = at;
    while (end < rest.size() && !isPathSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  if (rooted) out += separator;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  if (parts.empty() && !rooted) out += '.';
  return out;
}

}  // namespace

std::string joinPathParts(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // No separator after one that is already there, nor after a bare drive such as "C:".
    const bool needSeparator = !joined.empty() && !isPathSeparator(joined.back()) &&
                               !(pathSeparator() == '\\' && joined.back() == ':');
    if (needSeparator) joined += pathSeparator();
    joined += part;
  }
  if (joined.empty()) return {};
  return cleanPath(joined);
}

}  // namespace orvale::cli
