// Runs the real orvale binary as a child process with its standard streams pointed at files,
// a pipe nobody reads, or /dev/full.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace orvale::testsupport {

enum class stdoutTarget { file, closedPipe, devFull };

struct processResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // empty unless stdout went to a file
  std::string err;
};

// Runs `binary` with `args` and exactly the environment `env` (nothing inherited).
processResult runBinary(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {},
                        stdoutTarget target = stdoutTarget::file);

}  // namespace orvale::testsupport
