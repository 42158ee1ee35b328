#include <algorithm>
#include <csignal>
#include <system_error>

#include "base/platform.h"
#include "base/text.h"
#include "base/version.h"
#include "client/cli.h"
#include "client/flags.h"
#include "client/lookup.h"
#include "client/report.h"
#include "client/settings.h"
#include "client/transport.h"

namespace orvale::cli {

std::string versionString() { return versionString(ORVALE_BUILD_VERSION, ORVALE_BUILD_COMMIT); }

namespace {

// What follows a command line that asks for lookups: the settings, the HTTP library's set-up,
// the lookups and the report; returns the run's exit status.
int lookupAndReport(const flagValues& flags, const std::vector<std::string>& addresses,
                    const writer& out, const writer& err, const getenvFunc& getenv,
                    const userConfigDirFunc& userConfigDir) {
  auto settings = resolveOptions(getenv, userConfigDir, flags);
  if (!settings) {
    (void)err("orvale: " + settings.error().text() + "\n");
    return 2;
  }
  // The HTTP library's process-wide set-up, here rather than in Run: a run that ends before any
  // request (--version, usage, bad settings) must not pay for it. libcurl counts these calls, so
  // a test program that set it up already loses nothing.
  initHTTPLibrary();
  auto found = lookupAll(*settings, addresses, getenv, "orvale/" + versionString());
  if (!found) {
    // The text may quote the service (its message, a piece of its answer): no control character
    // of it reaches the terminal as such.
    (void)err("orvale: " + terminalSafe(found.error().text()) + "\n");
    return 1;
  }
  if (settings->asJSON) {
    if (auto written = printJSON(out, found->results, found->quota); !written) {
      (void)err("orvale: 输出 JSON 失败: " + written.error().text() + "\n");
      return 1;
    }
    return 0;
  }
  // A report lost to a full disk is a failure; a reader that went away (`| head -1`) is not.
  if (auto written = printHuman(out, found->results, found->quota);
      !written && !written.error().is(std::errc::broken_pipe)) {
    (void)err("orvale: 输出结果失败: " + written.error().text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace

// Failed writes of the runner's own lines are ignored: the status already says what happened.
int run(const std::vector<std::string>& args, const writer& stdoutWriter,
        const writer& stderrWriter, const getenvFunc& getenv,
        const userConfigDirFunc& userConfigDir) {
  const parsedFlags parsed = parseFlags(args, stderrWriter);
  switch (parsed.outcome) {
    case parseOutcome::help:
      return 0;
    case parseOutcome::error:
      (void)stderrWriter("orvale: " + parsed.error->text() + "\n");
      return 2;
    case parseOutcome::success:
      break;
  }
  if (parsed.values.version) {
    (void)stdoutWriter("orvale " + versionString() + "\n");
    return 0;
  }
  if (parsed.addresses.empty()) {
    printUsage(stderrWriter);
    return 2;
  }
  return lookupAndReport(parsed.values, parsed.addresses, stdoutWriter, stderrWriter, getenv,
                         userConfigDir);
}

namespace {

// What belongs to the whole process is set here, once, before anything runs, and nowhere in the
// library: a test program calls the library functions and keeps its process as it set it up.
// The HTTP library is the one exception, set up by the lookup stage (see lookupAndReport).
void setUpProcess() {
#ifdef SIGPIPE
  // A closed pipe must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  keepFreedMemory();
}

}  // namespace

int Run(int argc, char** argv) {
  setUpProcess();
  // Many addresses: about 600 bytes each are held at once (their two copies, the results and the
  // report). Small runs reserve nothing.
  reserveHeap(std::min<std::size_t>(static_cast<std::size_t>(argc) * 640, 48 << 20));
  const std::vector<std::string> args = processArgs(argc, argv);
  const getenvFunc getenv = processGetenv;
  const userConfigDirFunc configDir = [getenv] { return userConfigDir(getenv); };
  return run(args, standardStream(1), standardStream(2), getenv, configDir);
}

}  // namespace orvale::cli
