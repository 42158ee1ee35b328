#include "server/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>

namespace orvale::server {
namespace {

std::size_t affinityProcessors() {
  // The mask is sized for every processor the machine may have, not the 1,024 of cpu_set_t.
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  const std::size_t count = configured > 0 ? static_cast<std::size_t>(configured) : 1024;
  cpu_set_t* set = CPU_ALLOC(count);
  if (set == nullptr) return std::max(1u, std::thread::hardware_concurrency());
  const std::size_t size = CPU_ALLOC_SIZE(count);
  CPU_ZERO_S(size, set);
  const int n = sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
  CPU_FREE(set);
  return n > 0 ? static_cast<std::size_t>(n) : std::max(1u, std::thread::hardware_concurrency());
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::string> firstLine(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

// Where this process's cgroup lies: the cgroup2 mount (from /proc/self/mountinfo) and the
// folder under it named by /proc/self/cgroup ("0::/PATH"), taken relative to the mount's root,
// which in a container that sees only its own part of the tree is not "/".
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> ownCgroup() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, root, mount;
  while (std::getline(mounts, line)) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
    std::size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    if (at == std::string::npos) continue;
    const auto rootEnd = line.find(' ', at + 1);
    const auto mountEnd = line.find(' ', rootEnd + 1);
    if (rootEnd == std::string::npos || mountEnd == std::string::npos) continue;
    root = line.substr(at + 1, rootEnd - at - 1);
    mount = line.substr(rootEnd + 1, mountEnd - rootEnd - 1);
    break;
  }
  if (mount.empty()) return std::nullopt;
  std::ifstream groups("/proc/self/cgroup");
  while (std::getline(groups, line)) {
    if (!line.starts_with("0::")) continue;
    std::string path = line.substr(3);
    if (root != "/" && path.starts_with(root)) path.erase(0, root.size());
    return std::pair{std::filesystem::path(mount), std::filesystem::path(path).relative_path()};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> cpuMaxProcessors(std::string_view cpuMax) {
  const auto blank = cpuMax.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpuMax.substr(0, blank));
  const auto period = number(cpuMax.substr(blank + 1));
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<std::int64_t>(1, (*quota + *period - 1) / *period));
}

std::optional<std::size_t> cgroupProcessors(const std::filesystem::path& mount,
                                            const std::filesystem::path& cgroup) {
  std::optional<std::size_t> least;
  for (std::filesystem::path at = cgroup; !at.empty(); at = at.parent_path()) {
    if (const auto line = firstLine(mount / at / "cpu.max")) {
      if (const auto n = cpuMaxProcessors(*line); n && (!least || *n < *least)) least = n;
    }
    if (at == at.parent_path()) break;
  }
  return least;
}

std::size_t usableProcessors() {
  std::size_t n = affinityProcessors();
  if (const auto own = ownCgroup()) {
    if (const auto quota = cgroupProcessors(own->first, own->second)) n = std::min(n, *quota);
  }
  return std::max<std::size_t>(n, 1);
}

}  // namespace orvale::server
