/*
 * Runs the POSIX behaviour of file reading, configuration folder lookup, path joining and stream
 * writing against real files, pipes and descriptors. Failures are checked twice, by their full
 * text and by the std::errc condition that callers can branch on. The lookup test passes in its
 * own environment function, so the real environment plays no part. The stream tests change
 * process-wide or shared state, such as descriptor 1 and the SIGPIPE handler, and depend on the
 * order in which pipe ends are closed.
 */
#include "base/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "support/tempdir.h"

namespace orvale::cli {
namespace {

using testsupport::tempDir;

TEST(ReadFile, ReadsWholeFilesAndTellsMissingFromUnreadable) {
  tempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path().string() + "/config.json";
  // Larger than one read buffer, with NUL and non-UTF-8 bytes, to show nothing is cut or changed.
  std::string content(200'000, 'x');
  // The length is given because the text starts with NUL; without it the string would be empty.
  content += std::string("\0\xff\xe7\xa7\x92\n", 6);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. The limit below equals the size exactly, 200,006 bytes, so it also
  // shows that the limit is inclusive.
  std::ofstream(file, std::ios::binary) << content;
  auto got = readFile(file, content.size());
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, content);

  const std::string empty = dir.path().string() + "/empty";
  std::ofstream(empty).close();
  auto none = readFile(empty, 16);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  const std::string missing = dir.path().string() + "/nope/config.json";
  auto gone = readFile(missing, 16);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(gone.error().is(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(
      Error::wrap("读取配置文件失败: ", gone.error()).is(std::errc::no_such_file_or_directory));

  const std::string folder = dir.path().string() + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // Opening a folder for reading succeeds on POSIX and only the read fails, so the message starts
  // with "read" and not "open".
  auto isDir = readFile(folder, 16);
  ASSERT_FALSE(isDir.has_value());
  EXPECT_EQ(isDir.error().text(), "read " + folder + ": Is a directory");
  EXPECT_FALSE(isDir.error().is(std::errc::no_such_file_or_directory));

  // A file where a folder is expected is not "missing" either.
  auto notDir = readFile(file + "/x", 16);
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().text(), "open " + file + "/x: Not a directory");
  EXPECT_FALSE(notDir.error().is(std::errc::no_such_file_or_directory));
}

TEST(ReadFile, StopsPastTheLimitWhateverTheFileIs) {
  tempDir dir;
  const std::string file = dir.write("ten", "0123456789");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Ten bytes fit in the pipe's buffer, so this write returns although nobody is reading yet.
  ASSERT_EQ(::write(fds[1], "0123456789", 10), 10);
  ::close(fds[1]);
  const std::string pipe = "/dev/fd/" + std::to_string(fds[0]);
  struct Case {
    const char* name;
    std::string path;
    std::size_t limit;
    bool fits;
  };
  // Neither the pipe nor /dev/zero reports a useful size beforehand, so the limit has to be
  // enforced while reading. The pipe can serve just one row, since reading drains it.
  const Case cases[] = {
      {"file at the limit", file, 10, true},
      {"file over the limit", file, 9, false},
      {"pipe over the limit", pipe, 9, false},
      {"endless device", "/dev/zero", 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readFile(c.path, c.limit);
    if (c.fits) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, "0123456789");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "read " + c.path + ": File too large");
    EXPECT_TRUE(got.error().is(std::errc::file_too_large));
  }
  ::close(fds[0]);
}

TEST(UserConfigDir, FollowsTheEnvironment) {
  struct Case {
    const char* name;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, std::string, std::less<>> env;
    std::string want;  // empty: an error is expected
    std::string wantError;
  };
  // A relative XDG_CONFIG_HOME is an error even with HOME set; there is no fall back.
  const Case cases[] = {
      {"XDG_CONFIG_HOME wins", {{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg", ""},
      {"HOME/.config otherwise", {{"HOME", "/home/u"}}, "/home/u/.config", ""},
      {"relative XDG_CONFIG_HOME is refused",
       {{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}},
       "",
       "path in $XDG_CONFIG_HOME is relative"},
      {"nothing set", {}, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const getenvFunc getenv = [&](std::string_view name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto got = userConfigDir(getenv);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.wantError);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(JoinPath, JoinsAndCleans) {
  struct Case {
    std::string dir;
    std::string want;
  };
  // Cleaning works on the text, and the folders need not exist. ".." at the root disappears,
  // "rel/.." leaves nothing in front of the result, and a leading ".." is kept.
  const Case cases[] = {
      {"/home/u/.config", "/home/u/.config/orvale/config.json"},
      {"/home/u/.config/", "/home/u/.config/orvale/config.json"},
      {"/a//b/./c/../d", "/a/b/d/orvale/config.json"},
      {"/../x", "/x/orvale/config.json"},
      {"rel/..", "orvale/config.json"},
      {"../up", "../up/orvale/config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(joinPath(c.dir, "orvale", "config.json"), c.want);
  }
}

TEST(StandardStream, WaitsOnAFullNonBlockingPipeInsteadOfFailing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::size_t got = 0;
  // The draining must happen on another thread, or a writer waiting for room would wait forever.
  // The count needs no lock because it is read only after join.
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe fills meanwhile
    char buf[65536];
    // Read returns 0 only once the write end is closed, so that close has to come before join.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
  });
  const std::string report(1 << 20, 'x');
  const Status st = standardStream(fds[1])(report);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(got, report.size());
}

TEST(StandardStream, ReportsAWriteFailureWithTheOSText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::close(fds[0]);  // nobody reads: writing is EPIPE once SIGPIPE is ignored
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  // With the default action SIGPIPE would end the test process before write could return EPIPE.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  const Status st = standardStream(1)("x");
  std::signal(SIGPIPE, old);
  ::dup2(saved, 1);
  ::close(saved);
  // Checked only after descriptor 1 and the handler are restored: a failed ASSERT returns at once,
  // and its report goes to stdout.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write /dev/stdout: Broken pipe");
  EXPECT_TRUE(st.error().is(std::errc::broken_pipe));
}

}  // namespace
}  // namespace orvale::cli
