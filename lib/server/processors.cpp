#include "server/processors.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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

// Whether `list` ("rw,cpu,cpuacct", "cpu,cpuacct") holds `word` as one of its items.
bool listHolds(std::string_view list, std::string_view word) {
  for (std::size_t at = 0; at <= list.size();) {
    const auto comma = std::min(list.find(',', at), list.size());
    if (list.substr(at, comma - at) == word) return true;
    at = comma + 1;
  }
  return false;
}

struct cgroupPlace {
  std::filesystem::path mount;   // where the hierarchy is mounted
  std::string root;              // which of its folders that mount shows
  std::filesystem::path cgroup;  // this process's folder, under the mount
};

// A line of /proc/self/mountinfo that mounts a hierarchy able to limit processor time:
// "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS... - TYPE SOURCE SUPER-OPTIONS", of type
// cgroup2, or cgroup with the cpu controller among its super options. Sets `v2` to which.
std::optional<cgroupPlace> cpuHierarchy(std::string_view line, bool& v2) {
  const auto dash = line.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  for (std::string_view rest = line.substr(dash + 3); !rest.empty();) {
    const auto blank = std::min(rest.find(' '), rest.size());
    fields.push_back(rest.substr(0, blank));
    rest.remove_prefix(std::min(blank + 1, rest.size()));
  }
  v2 = !fields.empty() && fields[0] == "cgroup2";
  const bool v1 = fields.size() >= 3 && fields[0] == "cgroup" && listHolds(fields[2], "cpu");
  if (!v2 && !v1) return std::nullopt;
  std::size_t at = 0;
  for (int field = 0; field < 3 && at != std::string_view::npos; ++field) {
    at = line.find(' ', at + 1);
  }
  const auto rootEnd = at == std::string_view::npos ? at : line.find(' ', at + 1);
  const auto mountEnd = rootEnd == std::string_view::npos ? rootEnd : line.find(' ', rootEnd + 1);
  if (mountEnd == std::string_view::npos) return std::nullopt;
  return cgroupPlace{.mount = line.substr(rootEnd + 1, mountEnd - rootEnd - 1),
                     .root = std::string(line.substr(at + 1, rootEnd - at - 1)),
                     .cgroup = {}};
}

// Where this process's cgroups lie that can limit its processor time: the cgroup2 hierarchy and
// a cgroup v1 one with the cpu controller, each from its mount and this process's folder in it
// (/proc/self/cgroup: "0::/PATH", "4:cpu,cpuacct:/PATH"), taken relative to the mount's root,
// which in a container that sees only its own part of the tree is not "/".
std::vector<cgroupPlace> ownCgroups() {
  std::optional<cgroupPlace> v2, v1;
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    bool isV2 = false;
    if (auto place = cpuHierarchy(line, isV2)) {
      auto& slot = isV2 ? v2 : v1;
      if (!slot) slot = std::move(place);  // one mount of a hierarchy is enough
    }
  }
  std::vector<cgroupPlace> out;
  std::ifstream groups("/proc/self/cgroup");
  while (std::getline(groups, line)) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const bool isV2 = line.starts_with("0::");
    const auto& slot = isV2 ? v2 : v1;
    if (!slot || (!isV2 && !listHolds(line.substr(first + 1, second - first - 1), "cpu"))) {
      continue;
    }
    cgroupPlace place = *slot;
    std::string path = line.substr(second + 1);
    if (place.root != "/" && path.starts_with(place.root)) path.erase(0, place.root.size());
    place.cgroup = std::filesystem::path(path).relative_path();
    out.push_back(std::move(place));
  }
  return out;
}

// The allowance of one cgroup folder: cpu.max (v2), or cpu.cfs_quota_us over cpu.cfs_period_us
// (v1, -1 for none).
std::optional<std::size_t> folderProcessors(const std::filesystem::path& folder) {
  if (const auto line = firstLine(folder / "cpu.max")) return cpuMaxProcessors(*line);
  const auto quota = firstLine(folder / "cpu.cfs_quota_us");
  const auto period = firstLine(folder / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpuMaxProcessors(*quota + " " + *period);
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
  for (std::filesystem::path at = cgroup;; at = at.parent_path()) {
    if (const auto n = folderProcessors(mount / at); n && (!least || *n < *least)) least = n;
    if (at.empty() || at == at.parent_path()) break;
  }
  return least;
}

std::size_t usableProcessors() {
  std::size_t n = affinityProcessors();
  for (const auto& place : ownCgroups()) {
    if (const auto quota = cgroupProcessors(place.mount, place.cgroup)) n = std::min(n, *quota);
  }
  return std::max<std::size_t>(n, 1);
}

}  // namespace orvale::server
