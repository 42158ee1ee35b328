// Runs the real orvale binary as a child process with its standard streams pointed at files,
// a pipe read to its end, a pipe nobody reads, or /dev/full.
//
// The client under test can be another build of it: when ORVALE_TEST_CLIENT holds a command
// (words separated by blanks, e.g. "/usr/bin/wine /src/build/windows/orvale.exe"), runClient
// runs that instead of the binary it is given, and passes the variables named in
// ORVALE_TEST_CLIENT_ENV (e.g. "WINEPREFIX WINEDEBUG HOME") through to it from the test's own
// environment.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvale::testsupport {

enum class stdoutTarget { file, pipe, closedPipe, devFull };

struct processResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // empty unless stdout went to a file or a pipe
  std::string err;
};

// Runs `binary` with `args` and exactly the environment `env` (nothing inherited).
processResult runBinary(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        stdoutTarget target = stdoutTarget::file);

// Runs the client under test: ORVALE_TEST_CLIENT's command when set, otherwise `binary`.
processResult runClient(const std::string& binary, const std::vector<std::string>& args,
                        std::map<std::string, std::string> env = {},
                        stdoutTarget target = stdoutTarget::file);

// Whether the client under test is a Windows build (ORVALE_TEST_CLIENT names an .exe).
bool clientIsWindows();

// The folder, on this machine, that a Windows client under Wine takes for %AppData%: Wine sets
// that variable from its own profile, whatever the environment says. ORVALE_TEST_CLIENT_APPDATA
// names it; empty when not set.
std::string clientAppData();

// A path of this machine as the client under test names it: unchanged, or for a Windows
// client under Wine, on the drive Z: that Wine maps to the root ("/tmp/x" -> "Z:\tmp\x").
std::string clientPath(const std::string& path);

}  // namespace orvale::testsupport
