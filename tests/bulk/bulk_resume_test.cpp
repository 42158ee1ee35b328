// The built orvale-bulk stopped partway in every way a real run is, against the real service:
// one Ctrl-C, two, SIGTERM, kill -9, the service gone for good, and the service restarted under
// it. Whatever stopped it, the results it appended to a file and what the same command then
// appends add up to the input, each address once, and the list given as both input and
// --remaining ends empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bulk/service.h"
#include "support/tempdir.h"
#include "wire/records.h"

namespace orvale::cli::bulk {
namespace {

namespace ts = server::testsupport;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// orvale-bulk as a child process, its results appended to a file as a user's `>>` would.
struct bulkProcess {
  ts::child c;
  std::string results;

  bulkProcess(const std::string& url, const std::vector<std::string>& args, std::string out)
      : results(std::move(out)) {
    std::vector<std::string> command = {"-c", "exec \"$0\" \"$@\" >>\"$RESULTS\"",
                                        ORVALE_BULK_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    ts::spawn(c, "/bin/sh", command,
              {"ORVALE_URL=" + url, std::string("ORVALE_API_KEY=") + realService::key,
               "HOME=/nonexistent", "RESULTS=" + results});
  }
  std::size_t lines() const {
    const std::string text = slurp(results);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  // Waits until `n` results have been written, or the time is up.
  bool waitForLines(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lines() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The exit status (-1 for a death by signal) once it has ended.
  int finish() { return ts::waitExit(c, std::chrono::seconds(60)); }
};

// The addresses of JSON-lines output, each once: a repeat fails the test.
void collect(const std::string& out, std::multiset<std::string>& got) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    Result r;
    ASSERT_TRUE(readJSON(line, r)) << line;
    got.insert(r.IP);
  }
}

enum class stop {
  sigint,
  sigintTwice,
  sigterm,
  kill9,
  serviceGone,
  serviceRestarted,
  killedAndBack
};

TEST(BulkResume, EveryInterruptionLeavesExactlyWhatIsLeft) {
  struct Case {
    const char* name;
    stop how;
    int status;  // of the interrupted run
  } cases[] = {
      {"one Ctrl-C", stop::sigint, 130},
      {"two Ctrl-C", stop::sigintTwice, 130},
      {"SIGTERM", stop::sigterm, 143},
      {"kill -9", stop::kill9, -1},
      {"the service gone", stop::serviceGone, 1},
      {"the service stopped and started again", stop::serviceRestarted, 0},
      {"the service killed and started again", stop::killedAndBack, 0},
  };
  const std::vector<std::string> ips = addresses(30'000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::tempDir dir;
    const std::string todo = dir.write("todo.txt", "# addresses\n" + joined(ips));
    const std::vector<std::string> limit = {"--daily-limit", "1000000"};
    // The port stays this case's while the service is away, so that the one started again
    // finds it free however busy the machine's other tests are.
    const ts::reservedPort reserved;
    ASSERT_GT(reserved.port, 0);
    // A signal must find the run under way however long this thread is held up after the first
    // results: the service's rate stops it for the rest of the minute after 20 requests (2,000
    // of the 30,000 addresses), and a service without it answers the second run.
    const bool signalled = c.how == stop::sigint || c.how == stop::sigintTwice ||
                           c.how == stop::sigterm || c.how == stop::kill9;
    std::vector<std::string> firstLimit = limit;
    if (signalled) firstLimit.insert(firstLimit.end(), {"--rate-limit", "20"});
    auto service = std::make_unique<realService>(firstLimit, reserved.port);
    const int port = service->port();
    ASSERT_EQ(port, reserved.port);
    // The list is the input and the --remaining file both, as the manual suggests. Without the
    // cache, every address is the service's to answer (they all lie in one of its networks).
    const std::vector<std::string> args = {"-p",          "1",  "-q", "--no-cache",
                                           "--remaining", todo, todo};
    std::vector<std::string> first = args;
    if (c.how == stop::serviceGone) first.insert(first.begin(), {"--retry-for", "0"});
    const std::string results = (dir.path() / "results.jsonl").string();
    bulkProcess run(service->url(), first, results);
    bool waited = false;
    ASSERT_TRUE(run.waitForLines(300)) << "no results came";
    switch (c.how) {
      case stop::sigint:
        kill(run.c.pid, SIGINT);
        break;
      case stop::sigintTwice:
        kill(run.c.pid, SIGINT);
        kill(run.c.pid, SIGINT);
        break;
      case stop::sigterm:
        kill(run.c.pid, SIGTERM);
        break;
      case stop::kill9:
        kill(run.c.pid, SIGKILL);
        break;
      case stop::serviceGone:
        service->kill9();
        break;
      case stop::serviceRestarted:
      case stop::killedAndBack:
        if (c.how == stop::serviceRestarted) {
          service->stop();
        } else {
          service->kill9();
        }
        // The new service comes once the run has said that it waits, so that the wait is
        // certain to be one; a run that got everything from the old service while it drained
        // ends instead, with nothing to wait for.
        waited = ts::readUntil(run.c.err, run.c.errText, "orvale-bulk: 服务暂时不可用（",
                               std::chrono::seconds(20));
        service.reset();
        service = std::make_unique<realService>(limit, port);
        ASSERT_EQ(service->port(), port);
        break;
    }
    const int status = run.finish();
    EXPECT_EQ(status, c.status) << run.c.errText;
    std::multiset<std::string> got;
    collect(slurp(results), got);
    if (c.status != 0) {
      EXPECT_LT(got.size(), ips.size()) << "the run was not stopped partway";
    } else if (!waited) {
      // The restart cost a wait, said on standard error though the run was quiet, unless the
      // run had everything before it.
      EXPECT_EQ(got.size(), ips.size()) << run.c.errText;
    }
    if (signalled) service.reset();
    if (c.how == stop::serviceGone || signalled) {
      service = std::make_unique<realService>(limit, port);
      ASSERT_EQ(service->port(), port);
    }
    bulkProcess again(service->url(), args, results);
    EXPECT_EQ(again.finish(), 0) << again.c.errText;
    got.clear();
    collect(slurp(results), got);
    EXPECT_EQ(got.size(), ips.size());
    EXPECT_EQ(got, std::multiset<std::string>(ips.begin(), ips.end()));
    // What is left is the comment alone, and nothing of the run's own is left beside it.
    EXPECT_EQ(slurp(todo), "# addresses\n");
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"results.jsonl", "todo.txt"}));
  }
}

// The run's files beside --remaining are its own, made afresh: links planted at the names they
// once had, in a folder others may write, are neither followed nor replaced.
TEST(BulkResume, LinksPlantedBesideTheRemainingFileAreLeftAlone) {
  realService service;
  testsupport::tempDir dir;
  const std::vector<std::string> ips = addresses(20);
  const std::string todo = dir.write("todo.txt", joined(ips));
  const std::string victim = dir.write("victim", "someone else's\n");
  for (const char* ending : {".partial", ".journal.new"})
    std::filesystem::create_symlink(victim, todo + ending);
  bulkProcess run(service.url(), {"-q", "--no-cache", "--remaining", todo, todo},
                  (dir.path() / "results.jsonl").string());
  EXPECT_EQ(run.finish(), 0) << run.c.errText;
  std::multiset<std::string> got;
  collect(slurp(run.results), got);
  EXPECT_EQ(got, std::multiset<std::string>(ips.begin(), ips.end()));
  EXPECT_EQ(slurp(todo), "");
  EXPECT_FALSE(std::filesystem::is_symlink(todo));
  EXPECT_EQ(slurp(victim), "someone else's\n");
  for (const char* ending : {".partial", ".journal.new"}) {
    EXPECT_TRUE(std::filesystem::is_symlink(todo + ending)) << ending;
    EXPECT_EQ(std::filesystem::read_symlink(todo + ending), victim) << ending;
  }
}

// Results appended to the file being read would be read back as input: refused before anything
// is sent, the file as it was.
TEST(BulkResume, ResultsAppendedToTheInputAreRefused) {
  realService service;
  testsupport::tempDir dir;
  const std::string log = dir.write("access.log", "203.0.113.9 - - GET /\n");
  bulkProcess run(service.url(), {"--extract", log}, log);
  EXPECT_EQ(run.finish(), 2);
  EXPECT_NE(run.c.errText.find("标准输出就是输入文件 " + log), std::string::npos) << run.c.errText;
  EXPECT_EQ(slurp(log), "203.0.113.9 - - GET /\n");
}

}  // namespace
}  // namespace orvale::cli::bulk
