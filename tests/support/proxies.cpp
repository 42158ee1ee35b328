/*
 * Runs real proxy programs on loopback as child processes, and answers a few address questions for
 * tests. proxyProcess::start picks a port, asks a callback for the command line, launches it as a
 * childProcess and waits until the port accepts connections, trying again with another port if
 * that fails. Failures end up as text in error_ and are not thrown. The two servers differ in
 * their command line, configuration and URL scheme. A childProcess owns its process ID and sets it
 * to -1 once the child is reaped or handed to another object.
 */
#include "support/proxies.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace orvale::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The program's full path from PATH, found before fork so the child only has to exec.
std::string findProgram(const std::string& name) {
  // A name with a slash is taken as a path and bypasses the search, as a shell does.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH, as in "/usr/bin::/bin", means the current folder.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed again, so the port is not reserved for the caller. Returns 0 on failure.
int pickFreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopbackAddress(0);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// The deadline is checked after an attempt, so a timeout of zero still makes one probe.
bool waitForListener(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = loopbackAddress(port);
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- childProcess ------------------------------------------------------------------------------

childProcess::childProcess(const std::vector<std::string>& argv, const fs::path& logPath) {
  const std::string program = argv.empty() ? std::string() : findProgram(argv[0]);
  if (program.empty()) return;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Appending keeps the output of earlier attempts, since proxyProcess::start uses the same log
  // for each retry. Standard output and error share this one descriptor, so their writes don't
  // overwrite each other.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return;
  // Taken before the fork so the child can compare. Linux ties the death signal to the thread that
  // forked, so that thread has to live as long as the child is needed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on: the test process may have other threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent ID
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execv(program.c_str(), args.data());
    ::_exit(127);
  }
  ::close(log);
  // A failed fork stores -1, which running() treats as no child. A failed execv shows up only
  // later, as an exit with 127.
  pid_ = pid;
}

childProcess::~childProcess() { stop(); }

childProcess::childProcess(childProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

// The child held so far is stopped first; overwriting its ID would leave it running with nobody to
// reap it.
childProcess& childProcess::operator=(childProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// waitpid returns 0 while the child lives. Otherwise this call has reaped it, and the ID is
// dropped because the system may give the number to another process, which stop() must not signal.
bool childProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

// Gives the child about a second to end on SIGTERM before SIGKILL. The loop reaps through
// running(), so an ID still positive afterwards means the child was alive at the last check.
// Calling it again does nothing.
void childProcess::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

namespace {

// Whether the child came up listening on the port within a few seconds. A child that exits
// (a taken port, a bad configuration) ends the wait at once. A listener of another process would
// also answer, so the child must still be alive a moment after the port answered.
bool awaitListener(childProcess& child, int port) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (child.running() && std::chrono::steady_clock::now() < deadline) {
    if (waitForListener(port, 0ms)) {
      std::this_thread::sleep_for(50ms);
      return child.running();
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

// ---- proxyProcess ------------------------------------------------------------------------------

proxyProcess::proxyProcess() = default;

// The child goes first: it writes its log into the folder.
proxyProcess::~proxyProcess() { child_.stop(); }

// Empty when the log file does not exist yet.
std::string proxyProcess::log() const {
  std::ifstream in(dir() / "output.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets port_ only on success and error_ only on failure. argvFor is called again for each attempt
// because the port is part of the command or its configuration; an empty vector from it ends the
// attempts.
void proxyProcess::start(const std::function<std::vector<std::string>(int port)>& argvFor) {
  if (dir().empty()) {
    error_ = "cannot create a temporary folder";
    return;
  }
  // The port was free when picked; if someone else takes it first the proxy fails to listen and
  // exits, and the next attempt picks another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = pickFreeLoopbackPort();
    if (port == 0) {
      error_ = "no free port on 127.0.0.1";
      return;
    }
    const std::vector<std::string> argv = argvFor(port);
    if (argv.empty()) {
      error_ = "cannot write the proxy's configuration";
      return;
    }
    child_ = childProcess(argv, dir() / "output.log");
    if (!child_.started()) {
      error_ = "cannot start " + argv[0] + " (is it installed?)";
      return;
    }
    if (awaitListener(child_, port)) {
      port_ = port;
      return;
    }
    child_.stop();
  }
  error_ = "the proxy did not start listening; its output:\n" + log();
}

// ---- the two proxies ---------------------------------------------------------------------------

tinyproxyServer::tinyproxyServer(const proxyOptions& options) {
  start([&](int port) -> std::vector<std::string> {
    // Without ConnectPort lines, CONNECT is allowed to every port, which the tests need for
    // targets on ephemeral ports.
    const fs::path conf = dir() / "tinyproxy.conf";
    // Truncated so that a retry replaces the previous attempt's port.
    std::ofstream out(conf, std::ios::trunc);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Allow 127.0.0.1\n"
        << "Timeout 30\n"
        << "MaxClients 50\n"
        << "LogLevel Connect\n";
    if (!options.user.empty())
      out << "BasicAuth " << options.user << " " << options.password << "\n";
    if (!options.bindAddress.empty()) out << "Bind " << options.bindAddress << "\n";
    // Closing flushes the buffer, so a failed write shows in the check below, and the file is
    // complete before the proxy reads it.
    out.close();
    if (!out) return {};
    // With -d tinyproxy stays in the foreground. Otherwise the process started here would exit and
    // running() would report it gone.
    return {"tinyproxy", "-d", "-c", conf.string()};
  });
}

std::string tinyproxyServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

microsocksServer::microsocksServer(const proxyOptions& options) {
  start([&](int port) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!options.user.empty()) {
      argv.insert(argv.end(), {"-u", options.user, "-P", options.password});
    }
    if (!options.bindAddress.empty()) argv.insert(argv.end(), {"-b", options.bindAddress});
    return argv;
  });
}

std::string microsocksServer::url() const { return "socks5://127.0.0.1:" + std::to_string(port()); }

std::optional<loopbackName> findLoopbackName() {
  char host[256] = {};
  // The last byte of the zeroed buffer is kept out of reach, so the name is terminated even if it
  // was cut.
  if (::gethostname(host, sizeof host - 1) != 0 || std::string_view(host) == "localhost") {
    return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<loopbackName> result;
  for (addrinfo* a = found; a != nullptr && !result; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) &&
        std::string_view(text).starts_with("127.")) {
      result = loopbackName{host, text};
    }
  }
  ::freeaddrinfo(found);
  return result;
}

// Expects a connected IPv4 socket; the result is empty when the peer cannot be read.
std::string peerAddress(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char text[INET_ADDRSTRLEN] = {};
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr) {
    return {};
  }
  return text;
}

}  // namespace orvale::testsupport
