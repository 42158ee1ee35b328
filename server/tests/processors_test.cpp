// The default number of event loops: the processors the process may use, by its affinity mask
// and its cgroup's CPU quota.
#include "server/processors.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "child.h"

namespace orvale::server {
namespace {

TEST(Processors, CpuMaxGivesWholeProcessorsRoundedUp) {
  struct Case {
    const char* text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"max 100000", std::nullopt}, {"200000 100000", 2},        {"150000 100000", 2},
      {"50000 100000", 1},          {"1000 100000", 1},          {"100000 100000", 1},
      {"0 100000", std::nullopt},   {"-1 100000", std::nullopt}, {"100000 0", std::nullopt},
      {"100000", std::nullopt},     {"", std::nullopt},          {"2x0000 100000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cpuMaxProcessors(c.text), c.want);
  }
}

TEST(Processors, TheTightestCgroupOnThePathCounts) {
  const std::filesystem::path mount =
      std::filesystem::path(::testing::TempDir()) / ("cgroup-" + std::to_string(getpid()));
  std::filesystem::create_directories(mount / "a/b/c");
  const auto write = [&](const char* folder, const char* text) {
    std::ofstream(mount / folder / "cpu.max") << text << "\n";
  };
  write("a", "300000 100000");
  write("a/b", "max 100000");
  write("a/b/c", "500000 100000");
  EXPECT_EQ(cgroupProcessors(mount, "a/b/c"), 3u);  // the parent's quota holds the child too
  EXPECT_EQ(cgroupProcessors(mount, "a/b"), 3u);
  write("a/b", "120000 100000");
  EXPECT_EQ(cgroupProcessors(mount, "a/b/c"), 2u);
  EXPECT_EQ(cgroupProcessors(mount, ""), std::nullopt);  // the root has no cpu.max
  // cgroup v1 writes the quota and the period apart; -1 is none.
  std::filesystem::create_directories(mount / "v1/d");
  std::ofstream(mount / "v1/cpu.cfs_quota_us") << "250000\n";
  std::ofstream(mount / "v1/cpu.cfs_period_us") << "100000\n";
  std::ofstream(mount / "v1/d/cpu.cfs_quota_us") << "-1\n";
  std::ofstream(mount / "v1/d/cpu.cfs_period_us") << "100000\n";
  EXPECT_EQ(cgroupProcessors(mount, "v1/d"), 3u);
  std::filesystem::remove_all(mount);
  EXPECT_EQ(cgroupProcessors(mount, "a/b/c"), std::nullopt);
}

// The event loops of a real server started under `taskset -c cpus`, as its metrics count them.
int loopsUnderAffinity(const std::string& cpus, std::vector<std::string> extra = {}) {
  using namespace testsupport;
  std::vector<std::string> args = {"-c",      cpus,       ORVALE_SERVER_BINARY,
                                   "--state", "memory",   "--drain-grace",
                                   "0",       "--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  child c;
  spawn(c, "/usr/bin/taskset", args, {"ORVALE_SERVER_KEYS=k"});
  const int port = listeningPort(c);
  EXPECT_GT(port, 0) << c.errText;
  if (port <= 0) return -1;
  httplib::Client client("127.0.0.1", port);
  const auto res = client.Get("/metrics");
  kill(c.pid, SIGTERM);
  EXPECT_EQ(waitExit(c), 0) << c.errText;
  if (!res) return -1;
  int loops = 0;
  for (std::size_t at = res->body.find("\norvale_server_loop_connections{");
       at != std::string::npos; at = res->body.find("\norvale_server_loop_connections{", at + 1)) {
    ++loops;
  }
  return loops;
}

TEST(Processors, LoopsDefaultToTheAffinityMask) {
  // Two processors this test may itself run on (one if it has only one).
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> mine;
  for (int i = 0; i < CPU_SETSIZE && mine.size() < 2; ++i) {
    if (CPU_ISSET(i, &own)) mine.push_back(i);
  }
  ASSERT_FALSE(mine.empty());
  std::string cpus = std::to_string(mine[0]);
  if (mine.size() > 1) cpus += "," + std::to_string(mine[1]);
  // Fewer where this test's own cgroup has a CPU quota below that: the child shares it.
  const auto want = std::min(mine.size(), usableProcessors());
  EXPECT_EQ(loopsUnderAffinity(cpus), static_cast<int>(want));
  EXPECT_EQ(loopsUnderAffinity(cpus, {"--threads", "3"}), 3);  // given, it is taken as it is
}

}  // namespace
}  // namespace orvale::server
