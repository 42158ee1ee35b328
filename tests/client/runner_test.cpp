#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cli.h"
#include "client/flags.h"
#include "support/process.h"

namespace orvale::cli {
namespace {

std::string usageText() {
  std::string text;
  printUsage([&](std::string_view b) -> Status {
    text.append(b);
    return {};
  });
  return text;
}

struct outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Drives one run in-process. The environment holds a bad key-less setup on purpose: the stages
// under test must answer before anything reads it.
outcome runWith(const std::vector<std::string>& args) {
  outcome o;
  const writer out = [&](std::string_view b) -> Status {
    o.out.append(b);
    return {};
  };
  const writer err = [&](std::string_view b) -> Status {
    o.err.append(b);
    return {};
  };
  const getenvFunc getenv = [](std::string_view name) -> std::string {
    if (name == "ORVALE_TIMEOUT") return "30sec";
    if (name == "ORVALE_CONFIG") return "/nonexistent/orvale.json";
    return "";
  };
  int configLookups = 0;
  const userConfigDirFunc configDir = [&]() -> std::expected<std::string, Error> {
    ++configLookups;
    return "/nonexistent";
  };
  o.status = run(args, out, err, getenv, configDir);
  EXPECT_EQ(configLookups, 0) << "stages 1-5 must not look for the configuration folder";
  return o;
}

TEST(Run, EarlyStagesDecideInOrder) {
  const std::string usage = usageText();
  const std::string version = "orvale " + versionString() + "\n";
  const std::string nosuch = "flag provided but not defined: -nosuch";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"no arguments", {}, 2, "", usage},
      {"-h", {"-h"}, 0, "", usage},
      {"--help", {"--help"}, 0, "", usage},
      {"help beats version", {"-h", "--version"}, 0, "", usage},
      {"version alone", {"--version"}, 0, version, ""},
      {"version beats addresses", {"--version", "192.0.2.1"}, 0, version, ""},
      {"command-line error beats version",
       {"--version", "--nosuch"},
       2,
       "",
       nosuch + "\n" + usage + "orvale: " + nosuch + "\n"},
      {"version switched off, no address", {"--version=false"}, 2, "", usage},
      {"options but no address", {"-k", "key", "-j"}, 2, "", usage},
      {"only -- leaves no address", {"--"}, 2, "", usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const outcome got = runWith(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(Run, IgnoresFailedWritesOfItsOwnLines) {
  const writer broken = [](std::string_view) -> Status { return fail("write /dev/stdout: x"); };
  const getenvFunc getenv = [](std::string_view) { return std::string(); };
  EXPECT_EQ(run({"--version"}, broken, broken, getenv, nullptr), 0);
  EXPECT_EQ(run({}, broken, broken, getenv, nullptr), 2);
  EXPECT_EQ(run({"-x"}, broken, broken, getenv, nullptr), 2);
}

TEST(VersionString, TrimsAndFallsBack) {
  struct Case {
    std::string version, commit, want;
  };
  const Case cases[] = {
      {"0.1.0", "abc1234", "0.1.0 (abc1234)"},
      {" 0.1.0\n", "\u3000abc1234 ", "0.1.0 (abc1234)"},
      {"", "abc1234", "dev (abc1234)"},
      {" \t\u3000", "abc1234", "dev (abc1234)"},
      {"0.1.0", "", "0.1.0"},
      {"0.1.0", "  ", "0.1.0"},
      {"", "", "dev"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(versionString(c.version, c.commit), c.want);
  }
}

using testsupport::processResult;
using testsupport::runBinary;
using testsupport::stdoutTarget;

TEST(RunProcess, WritesToTheRealStreams) {
  const processResult version = runBinary(ORVALE_BINARY, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvale " + versionString() + "\n");
  EXPECT_EQ(version.err, "");

  const processResult bare = runBinary(ORVALE_BINARY, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, usageText());
}

TEST(RunProcess, ClosedStdoutIsNoSignalDeath) {
  const processResult r = runBinary(ORVALE_BINARY, {"--version"}, {}, stdoutTarget::closedPipe);
  EXPECT_EQ(r.status, 0);  // not 128+SIGPIPE
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace orvale::cli
