/*
 * Launches a program with fork and execve and collects what it wrote and how it ended. runClient
 * settles which command to run and with which variables, then hands over to runBinary, which
 * prepares files or pipes, starts the child, gathers piped output before waiting, and reads the
 * files back afterwards.
 */
#include "support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  // An unset variable arrives as null and gives an empty list, the same as a blank one.
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Reads a pipe to its end.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

bool clientIsWindows() {
  const auto command = words(std::getenv("ORVALE_TEST_CLIENT"));
  // The last word decides, because a launcher such as wine may come before the executable.
  return !command.empty() && command.back().ends_with(".exe");
}

std::string clientAppData() {
  const char* dir = std::getenv("ORVALE_TEST_CLIENT_APPDATA");
  return dir ? dir : "";
}

std::string clientPath(const std::string& path) {
  // Relative paths pass unchanged even for a Windows client.
  if (!clientIsWindows() || !path.starts_with("/")) return path;
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

processResult runClient(const std::string& binary, const std::vector<std::string>& args,
                        std::map<std::string, std::string> env, stdoutTarget target) {
  auto command = words(std::getenv("ORVALE_TEST_CLIENT"));
  if (command.empty()) return runBinary(binary, args, env, target);
  for (const auto& name : words(std::getenv("ORVALE_TEST_CLIENT_ENV"))) {
    // emplace keeps an entry the test has already put in env, so the test's own value wins.
    if (const char* v = std::getenv(name.c_str())) env.emplace(name, v);
  }
  // Copied before the erase below. With the command "wine a.exe" and the argument "x", the program
  // is wine and its arguments are "a.exe" and "x".
  const std::string program = command.front();
  command.erase(command.begin());
  command.insert(command.end(), args.begin(), args.end());
  return runBinary(program, command, env, target);
}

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
  int live[2] = {-1, -1};
  // dup2 does not copy the close-on-exec flag, so descriptor 1 survives execve while the pipe's
  // original descriptors close.
  if (target == stdoutTarget::pipe && ::pipe2(live, O_CLOEXEC) != 0) return {};

  // envp points into these strings, so the vector must be complete before the first pointer is
  // taken; growing it later could move them.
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
      case stdoutTarget::pipe:
        out = live[1];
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
  // A read end still open in the parent would count as a reader and keep the child's writes from
  // failing.
  if (target == stdoutTarget::closedPipe) {
    ::close(dead[0]);
    ::close(dead[1]);
  }
  processResult r;
  if (target == stdoutTarget::pipe) {
    // Read while the child runs, so a large report cannot fill the pipe and stall it.
    ::close(live[1]);
    // This returns once the last write end is closed, so it has to come before waitpid.
    r.out = drain(live[0]);
    ::close(live[0]);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A child killed by SIGPIPE (13) gives 141; one whose execve failed gives 127.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  if (target == stdoutTarget::file) r.out = slurp(outPath);
  r.err = slurp(errPath);
  std::remove(outPath.c_str());
  std::remove(errPath.c_str());
  return r;
}

}  // namespace orvale::testsupport
