/*
 * Answers a leading --version on standard output with status 0, and anything else on standard
 * error with status 1. Run turns the process's arguments, descriptors and environment into plain
 * values and callables; run then writes only through the writers it is given. Write results are
 * discarded, so the status does not depend on them.
 */
#include <unistd.h>

#include <cstdlib>

#include "cli/cli.h"
#include "cli/text.h"

namespace orvale::cli {

// Both parts are trimmed first: " 1.2 " with "abc\n" gives "1.2 (abc)", and two blank parts give
// just "dev".
std::string versionString(std::string_view version, std::string_view commit) {
  std::string v(trim(version));
  if (v.empty()) v = "dev";
  const std::string_view c = trim(commit);
  if (!c.empty()) v += " (" + std::string(c) + ")";
  return v;
}

std::string versionString() { return versionString(ORVALE_BUILD_VERSION, ORVALE_BUILD_COMMIT); }

int run(const std::vector<std::string>& args, const writer& stdoutWriter,
        const writer& stderrWriter, const getenvFunc&, const userConfigDirFunc&) {
  if (!args.empty() && args[0] == "--version") {
    (void)stdoutWriter("orvale " + versionString() + "\n");
    return 0;
  }
  (void)stderrWriter("orvale: not built yet\n");
  return 1;
}

int Run(int argc, char** argv) {
  // Skips the program name; with argc 0 the range stays empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto fdWriter = [](int fd) {
    return [fd](std::string_view bytes) -> Status {
      // write may take fewer bytes than offered, so the rest is offered again.
      while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) return fail("write failed");
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    };
  };
  auto getenv = [](std::string_view name) {
    // A string_view need not end in NUL, hence the copy; an unset variable reads as empty.
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  return run(args, fdWriter(1), fdWriter(2), getenv, nullptr);
}

}  // namespace orvale::cli
