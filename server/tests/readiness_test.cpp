// What /readyz says against what lookups get, with the real programs: a SQLite file whose
// filesystem fills up or whose disk fails writes, a Redis that answers errors (out of memory, an
// ACL forbidding the script), and two processes contending for one SQLite file under load.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "state_support.h"

namespace orvale::server::testsupport {
namespace {

// A tmpfs of `kib` KiB mounted on a folder of its own for the length of the test. Mounting needs
// root (or the capability): `mounted` says whether it worked.
struct smallFilesystem {
  tempFolder dir;
  bool mounted = false;
  explicit smallFilesystem(int kib) {
    const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
    mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~smallFilesystem() {
    if (mounted) ::umount2(dir.path.c_str(), MNT_DETACH);
  }
  // Fills what is left with one file; gives whether the filesystem is full.
  bool fill() const {
    std::FILE* f = std::fopen((dir.path + "/filler").c_str(), "w");
    if (f == nullptr) return false;
    static const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    const bool full = errno == ENOSPC;
    std::fclose(f);
    return full;
  }
  void empty() const { std::filesystem::remove(dir.path + "/filler"); }
};

// Runs a program to its end; gives its standard output, or nullopt when it failed.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  child c;
  spawn(c, program, args, {});
  if (c.pid <= 0) return std::nullopt;
  std::string out = readAll(c.out);
  if (waitExit(c) != 0) return std::nullopt;
  return out;
}

// An ext4 filesystem mounted with -o sync on a loop device whose image is a sparse file on a
// small tmpfs: once that tmpfs is full, writing a block the image has not yet had fails, and the
// filesystem answers EIO to the write itself. Needs root, loop devices and mkfs.ext4: `mounted`
// says whether it worked.
struct failingDisk {
  smallFilesystem backing{8192};
  tempFolder mountPoint;
  std::string device;
  bool mounted = false;
  failingDisk() {
    const std::string image = backing.dir.path + "/disk.img";
    if (std::FILE* f = backing.mounted ? std::fopen(image.c_str(), "w") : nullptr) std::fclose(f);
    if (::truncate(image.c_str(), 6 << 20) != 0 ||
        !run("/usr/sbin/mkfs.ext4", {"-q", "-F", image})) {
      return;
    }
    auto attached = run("/usr/sbin/losetup", {"-f", "--show", image});
    if (!attached) return;
    device = attached->substr(0, attached->find('\n'));
    mounted = ::mount(device.c_str(), mountPoint.path.c_str(), "ext4", MS_SYNCHRONOUS, "") == 0;
  }
  ~failingDisk() {
    if (mounted) ::umount2(mountPoint.path.c_str(), 0);
    if (!device.empty()) run("/usr/sbin/losetup", {"-d", device});
  }
};

// Looks up until an answer is not 200, at most `tries` times; gives that status (200: none was).
int firstRefusal(server& s, int tries) {
  for (int i = 0; i < tries; ++i) {
    if (const int got = s.lookup(); got != 200) return got;
  }
  return 200;
}

// A full disk makes the writes of every lookup fail: /readyz says so, naming the cause, and turns
// 200 again by itself once there is room, without a lookup to find out.
TEST(Readiness, SQLiteOnAFullFilesystemIsUnreadyUntilThereIsRoom) {
  const smallFilesystem fs(1024);
  if (!fs.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
  server s({"--state", "sqlite:" + fs.dir.path + "/quota.db", "--rate-limit", "0"});
  ASSERT_GT(s.port, 0) << s.c.errText;
  ASSERT_EQ(s.lookupGranted(), 200);
  ASSERT_EQ(s.status("/readyz"), 200);

  ASSERT_TRUE(fs.fill());
  // Each commit appends to the write-ahead log: one soon finds no room.
  EXPECT_EQ(firstRefusal(s, 50), 503);
  const auto [status, body] = s.get("/readyz");
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find("full"), std::string::npos) << body;
  EXPECT_EQ(s.status("/healthz"), 200);

  fs.empty();
  EXPECT_TRUE(s.readyIs(200)) << s.get("/readyz").second;
  EXPECT_EQ(s.lookupGranted(), 200);
  EXPECT_EQ(s.stop(), 0);
}

// A disk that fails writes: lookups get 503 and /readyz says so with SQLite's words. The loop
// device passes its backing file's ENOSPC up as it is, so a failed write reaches SQLite as EIO
// from the journal or as ENOSPC (or a short write) from the data, whichever the kernel flushes
// first: SQLite words these "disk I/O error" and "database or disk is full". The filesystem then
// goes read-only, so it stays unready.
TEST(Readiness, SQLiteOnAFailingDiskIsUnready) {
  const failingDisk disk;
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a loop device here";
  server s({"--state", "sqlite:" + disk.mountPoint.path + "/quota.db", "--rate-limit", "0"});
  ASSERT_GT(s.port, 0) << s.c.errText;
  ASSERT_EQ(s.lookupGranted(), 200);
  ASSERT_TRUE(disk.backing.fill());
  EXPECT_EQ(firstRefusal(s, 50), 503);
  const auto [status, body] = s.get("/readyz");
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(body.find("I/O error") != std::string::npos ||
              body.find("disk is full") != std::string::npos)
      << body;
  EXPECT_EQ(s.stop(), 0);
}

// Redis answering errors to the script: lookups get 503, /readyz turns 503 with Redis's own words,
// and turns 200 again through the store's probe once Redis takes the script again.
TEST(Readiness, RedisAnsweringErrorsIsUnreadyUntilItTakesTheScriptAgain) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  redis r;
  server s({"--state", r.url(), "--rate-limit", "0"});
  ASSERT_GT(s.port, 0) << s.c.errText;
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> breakIt, mendIt;
    const char* says;
  };
  const Case cases[] = {
      {"out of memory, no eviction",
       {{"CONFIG", "SET", "maxmemory-policy", "noeviction"}, {"CONFIG", "SET", "maxmemory", "1"}},
       {{"CONFIG", "SET", "maxmemory", "0"}},
       "OOM"},
      {"an ACL forbids EVALSHA",
       {{"ACL", "SETUSER", "default", "-evalsha"}},
       {{"ACL", "SETUSER", "default", "+evalsha"}},
       "NOPERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(s.lookupGranted(), 200);
    ASSERT_TRUE(s.readyIs(200));
    for (const auto& command : c.breakIt) ASSERT_EQ(r.command(command), "OK");
    EXPECT_EQ(s.lookup(), 503);
    const auto [status, body] = s.get("/readyz");
    EXPECT_EQ(status, 503);
    EXPECT_NE(body.find(c.says), std::string::npos) << body;
    for (const auto& command : c.mendIt) ASSERT_EQ(r.command(command), "OK");
    EXPECT_TRUE(s.readyIs(200)) << s.get("/readyz").second;
  }
  EXPECT_EQ(s.stop(), 0);
}

// Two processes on one SQLite file wait for each other's write lock all the time under load; their
// lookups ride that out, and so does /readyz.
TEST(Readiness, TwoProcessesOnOneSQLiteFileStayReadyUnderLoad) {
  const tempFolder dir;
  const std::string state = "sqlite:" + dir.path + "/quota.db";
  std::vector<std::unique_ptr<server>> servers;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(std::make_unique<server>(std::vector<std::string>{
        "--state", state, "--daily-limit", "0", "--rate-limit", "0", "--threads", "2"}));
    ASSERT_GT(servers.back()->port, 0) << servers.back()->c.errText;
  }
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0}, refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", servers[t % 2]->port);
      client.set_read_timeout(5);
      while (!stop) {
        auto res = client.Get("/api/v1/lookup?ip=8.8.8.8", {{"Authorization", "Bearer k"}});
        ++lookups;
        refused += !res || res->status != 200;
      }
    });
  }
  int polls = 0, ready = 0;
  for (const auto end = std::chrono::steady_clock::now() + 3s;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(2ms)) {
    for (auto& s : servers) {
      ++polls;
      ready += s->status("/readyz") == 200;
    }
  }
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_GE(ready * 1000, polls * 999) << ready << " of " << polls << " polls ready; " << refused
                                       << " of " << lookups << " lookups refused";
  EXPECT_GT(lookups, 1000);
}

}  // namespace
}  // namespace orvale::server::testsupport
