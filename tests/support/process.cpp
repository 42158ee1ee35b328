#include "support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvale::testsupport {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

processResult runBinary(const std::string& binary, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, stdoutTarget target) {
  static int serial = 0;
  const std::string base =
      (std::filesystem::temp_directory_path() /
       ("orvale-proc-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
          .string();
  const std::string outPath = base + ".out", errPath = base + ".err";
  int dead[2] = {-1, -1};
  if (target == stdoutTarget::closedPipe && ::pipe(dead) != 0) return {};

  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(binary.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    int out = -1;
    switch (target) {
      case stdoutTarget::file:
        out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case stdoutTarget::closedPipe:
        ::close(dead[0]);
        out = dead[1];
        break;
      case stdoutTarget::devFull:
        out = ::open("/dev/full", O_WRONLY);
        break;
    }
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (target == stdoutTarget::closedPipe) {
    ::close(dead[0]);
    ::close(dead[1]);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  processResult r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (target == stdoutTarget::file) r.out = slurp(outPath);
  r.err = slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

}  // namespace orvale::testsupport
