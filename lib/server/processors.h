// How many processors the service may use, for the default number of event loops: a loop more
// than that only takes turns with the others, and under a CPU quota it gets the process
// throttled.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvale::server {

// The processors this process may run on (its affinity mask), fewer when its cgroup allows less
// time (cgroup v2 cpu.max, or v1 cpu.cfs_quota_us, here or in any parent cgroup; a fraction
// counts as a whole processor); at least 1.
std::size_t usableProcessors();

// The processors a cgroup v2 cpu.max value allows: "150000 100000" gives 2, "max 100000" and
// anything unreadable nothing.
std::optional<std::size_t> cpuMaxProcessors(std::string_view cpuMax);

// The smallest allowance (cpu.max, or cpu.cfs_quota_us and cpu.cfs_period_us) from the cgroup
// folder `cgroup` up to `mount`, the hierarchy's mount it lies under, that folder included;
// nothing when no folder on the way limits it.
std::optional<std::size_t> cgroupProcessors(const std::filesystem::path& mount,
                                            const std::filesystem::path& cgroup);

}  // namespace orvale::server
