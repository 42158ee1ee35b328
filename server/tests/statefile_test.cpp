// The SQLite state file under the running service, with the real program: the permissions it
// is made with, the file deleted or replaced while open, and a fault in its mapped -shm file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "state_support.h"

namespace orvale::server::testsupport {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets or clears the immutable attribute (chattr +i); false where the filesystem or the
// process's rights do not allow it.
bool setImmutable(const std::string& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// Whether the service's log has said `text` within five seconds.
bool logged(server& s, const std::string& text) {
  return s.c.errText.find(text) != std::string::npos || readUntil(s.c.err, s.c.errText, text, 5s);
}

// The database and its -wal and -shm files are the owner's alone, or readable by the group too
// in a set-group-ID folder; a state folder the service makes is its own.
TEST(StateFile, MadeForItsOwnerOrItsFoldersGroup) {
  const tempFolder dir;
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t fileMode;
  };
  const Case cases[] = {{"a plain folder", 0755, 0600}, {"a set-group-ID folder", 02770, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir.path + "/" + std::to_string(c.folderMode);
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    server s({"--state", "sqlite:" + folder + "/quota.db"});
    ASSERT_GT(s.port, 0) << s.c.errText;
    ASSERT_EQ(s.lookupGranted(), 200);
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(modeOf(folder + "/quota.db" + suffix), c.fileMode) << suffix;
    }
  }
  const std::string made = dir.path + "/made/here";
  server s({}, {"ORVALE_SERVER_KEYS=k", "XDG_STATE_HOME=" + made});
  ASSERT_GT(s.port, 0) << s.c.errText;
  EXPECT_EQ(modeOf(made + "/orvale-server"), 0700u);
  EXPECT_EQ(modeOf(made + "/orvale-server/quota.db"), 0600u);
}

// A file deleted or replaced under the service is noticed within a second or two: logged, not
// ready, lookups refused, since counting into a file nobody else reads would give the day's
// allowance again after a restart. The service still stops as usual.
TEST(StateFile, ADeletedOrReplacedFileIsNoticedAndRefused) {
  const tempFolder dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* says;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& file) { std::filesystem::remove(file); }, "deleted"},
      {"replaced",
       [](const std::string& file) {
         sqlite3* other = nullptr;
         sqlite3_open((file + ".new").c_str(), &other);
         sqlite3_exec(other, "CREATE TABLE t (x)", nullptr, nullptr, nullptr);
         sqlite3_close(other);
         std::filesystem::rename(file + ".new", file);
       },
       "replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.path + "/" + c.name + ".db";
    server s({"--state", "sqlite:" + file, "--rate-limit", "0"});
    ASSERT_GT(s.port, 0) << s.c.errText;
    ASSERT_EQ(s.lookupGranted(), 200);
    c.change(file);
    ASSERT_TRUE(s.readyIs(503));
    EXPECT_NE(s.get("/readyz").second.find(c.says), std::string::npos) << s.get("/readyz").second;
    EXPECT_EQ(s.lookup(), 503);
    EXPECT_TRUE(logged(s, std::string("the file was ") + c.says)) << s.c.errText;
    EXPECT_EQ(s.stop(), 0);
  }
}

// The files made immutable under the service (chattr +i): writing through the map of the -shm
// file raises SIGBUS, which must not end the process. Lookups are refused and the service says
// why; it stops as usual.
TEST(StateFile, AFaultInTheMappedFileEndsNoProcess) {
  const tempFolder dir;
  const std::string file = dir.path + "/quota.db";
  server s({"--state", "sqlite:" + file, "--rate-limit", "0"});
  ASSERT_GT(s.port, 0) << s.c.errText;
  ASSERT_EQ(s.lookupGranted(), 200);
  struct unfreeze {
    std::string file;
    ~unfreeze() {
      for (const char* suffix : {"", "-wal", "-shm"}) setImmutable(file + suffix, false);
    }
  } later{file};
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (!setImmutable(file + suffix, true)) GTEST_SKIP() << "cannot make files immutable here";
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.lookup(), 503);
  const auto [status, body] = s.get("/readyz");
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find("SIGBUS"), std::string::npos) << body;
  EXPECT_TRUE(logged(s, "SIGBUS")) << s.c.errText;
  EXPECT_EQ(s.stop(), 0) << s.c.errText;
}

}  // namespace
}  // namespace orvale::server::testsupport
