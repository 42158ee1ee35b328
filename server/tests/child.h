// Child processes for the tests that drive the real programs, with their output on pipes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvale::server::testsupport {

// A started program with its standard output and error on pipes. A child still running
// when the test ends (an assertion returned early) is killed, so none outlives the test.
struct child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string errText;

  child() = default;
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  ~child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

// Starts `program` with `args` and only the environment `env` (plus a PATH).
inline void spawn(child& c, const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, outPipe[0]);
  posix_spawn_file_actions_addclose(&actions, errPipe[0]);
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  envText.push_back("PATH=/usr/bin:/bin");
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (posix_spawn(&c.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
    c.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  c.out = outPipe[0];
  c.err = errPipe[0];
}

// Reads from `fd` into `text` until `marker` shows up, the pipe closes or the time is up.
inline bool readUntil(int fd, std::string& text, std::string_view marker,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return text.find(marker) != std::string::npos;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The exit status, or -1 after killing a child that did not end in time.
inline int waitExit(child& c, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (c.pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(c.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return -1;  // the destructor kills it
    }
    // What it writes meanwhile is read: a child that writes all its log before it exits could
    // not exit while its stderr pipe is full.
    pollfd p{c.err, POLLIN, 0};
    const int ready = c.err >= 0 ? poll(&p, 1, 10) : -1;
    char buf[4096];
    const ssize_t n = ready > 0 && (p.revents & POLLIN) != 0 ? read(c.err, buf, sizeof buf) : 0;
    if (n > 0) {
      c.errText.append(buf, static_cast<std::size_t>(n));
    } else if (ready != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // closed or no pipe
    }
  }
  c.pid = -1;
  readUntil(c.err, c.errText, "\x01",
            std::chrono::seconds(1));  // whatever is left, up to the close
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string readAll(int fd) {
  std::string text;
  readUntil(fd, text, "\x01", std::chrono::seconds(5));
  return text;
}

// A file in the temporary folder, removed again when the test ends. The process id in its name
// keeps runs on a shared machine apart.
struct tempFile {
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  std::string path;
  explicit tempFile(const std::string& name, const std::string& content = "")
      : path(::testing::TempDir() + std::to_string(getpid()) + "-" + name) {
    if (!content.empty()) std::ofstream(path, std::ios::binary) << content;
  }
  ~tempFile() { std::remove(path.c_str()); }
};

// A folder of its own in the temporary folder, removed with what it holds when the test ends.
struct tempFolder {
  tempFolder(const tempFolder&) = delete;
  tempFolder& operator=(const tempFolder&) = delete;
  std::string path;
  tempFolder() {
    std::string pattern = ::testing::TempDir() + "orvale-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~tempFolder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// A throw-away self-signed certificate for localhost and its key; clients check nothing but the
// exchange.
struct selfSignedCertificate {
  tempFile cert{"orvale-test-cert.pem"}, key{"orvale-test-key.pem"};
  bool made = false;
  selfSignedCertificate() {
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
        key.path + " -out " + cert.path + " >/dev/null 2>&1";
    made = std::system(make.c_str()) == 0;
  }
};

// The ports of orvale-server's start-up line "... 正在监听
// http://HOST:PORT、http://HOST:PORT（...", in the order given there (the main listeners, then the
// metrics listener).
inline std::vector<int> listeningPorts(child& c) {
  if (!readUntil(c.err, c.errText, "（数据库")) return {};
  const auto from = c.errText.find("正在监听 ");
  const auto to = c.errText.find("（数据库");
  std::vector<int> ports;
  const std::string urls = c.errText.substr(from, to - from);
  for (std::size_t at = urls.find("://"); at != std::string::npos; at = urls.find("://", at + 1)) {
    const auto end = urls.find("、", at);
    const std::string url =
        urls.substr(at, end == std::string::npos ? std::string::npos : end - at);
    ports.push_back(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
  }
  return ports;
}

// The port of the first listener, or -1.
inline int listeningPort(child& c) {
  const auto ports = listeningPorts(c);
  return ports.empty() ? -1 : ports.front();
}

// A free loopback port, for a program that takes no port 0; -1 when none could be had.
inline int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : -1;
}

// A loopback port kept for a server that is stopped and started again on it. Between the two
// the port is free, and any other program's connection or listener on the machine may take it;
// this socket, bound there with SO_REUSEADDR and never listening, keeps them off (the kernel
// hands out no port that is bound) while letting a server with SO_REUSEADDR listen on it. A
// client meanwhile has its connection refused, as when nothing holds the port.
struct reservedPort {
  int fd = -1;
  int port = -1;
  reservedPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  reservedPort(const reservedPort&) = delete;
  reservedPort& operator=(const reservedPort&) = delete;
  ~reservedPort() {
    if (fd >= 0) close(fd);
  }
};

// The loopback addresses that clients come from: the normal ones, and an attacker.
constexpr const char* kNormalClient = "127.0.0.1";
constexpr const char* kAttacker = "127.0.0.2";

// A raw TCP connection to the server, for what a well-behaved client would never send.
struct rawConnection {
  int fd = -1;
  // From `from` (a loopback address: 127.0.0.2 plays another client) when given.
  explicit rawConnection(int port, const char* from = nullptr) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in self{};
      self.sin_family = AF_INET;
      inet_pton(AF_INET, from, &self.sin_addr);
      (void)bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~rawConnection() {
    if (fd >= 0) close(fd);
  }
  rawConnection(const rawConnection&) = delete;
  rawConnection& operator=(const rawConnection&) = delete;
  bool send(std::string_view bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Everything the server sends until it closes the connection or the time is up.
  std::string readUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::string text;
    readUntil(fd, text, "\x01", limit);
    return text;
  }
  // One whole answer with a Content-Length, or what came before the server closed or the time
  // was up.
  std::string readResponse(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::string text;
    if (!readUntil(fd, text, "\r\n\r\n", limit)) return text;
    const std::size_t head = text.find("\r\n\r\n") + 4;
    const std::size_t at = text.find("Content-Length: ");
    const std::size_t length = at < head ? std::stoul(text.substr(at + 16)) : 0;
    char buf[4096];
    while (text.size() < head + length) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }
  // The server's end of this connection as /proc/net/tcp shows it (local port `serverPort`,
  // remote port ours): whether the server has accepted it (one still in the accept queue has no
  // inode) and whether it has read everything sent on it.
  struct serverEnd {
    bool accepted = false;
    bool readAll = false;
  };
  serverEnd serverSide(int serverPort) const {
    sockaddr_in self{};
    socklen_t length = sizeof self;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length) != 0) return {};
    const unsigned ourPort = ntohs(self.sin_port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      unsigned local = 0, remote = 0, unread = 0;
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %*x %*x:%x %*x:%*x %*x %*u %*u %lu",
                      &local, &remote, &unread, &inode) == 4 &&
          local == static_cast<unsigned>(serverPort) && remote == ourPort) {
        return {.accepted = inode != 0, .readAll = inode != 0 && unread == 0};
      }
    }
    return {};  // no such connection yet
  }
  // Whether the server closed the connection within `limit`.
  bool closedWithin(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char buf[4096];
    return recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
  }
};

// libfaketime, which the clock tests start the service under.
inline constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";

// The wall clock of the processes started with env(): this file's offset ("+0", "-0.5", "-25h").
struct fakeClock {
  std::string file;
  explicit fakeClock(const tempFolder& dir, const std::string& name) : file(dir.path + "/" + name) {
    set("+0");
  }
  // Renamed into place: libfaketime reads the file on every clock call, and would otherwise
  // now and then read it empty or half written ("-3" of "-30").
  void set(const std::string& offset) const {
    std::ofstream(file + ".new") << offset << "\n";
    std::filesystem::rename(file + ".new", file);
  }
  std::vector<std::string> env(std::vector<std::string> more = {}) const {
    more.insert(more.end(),
                {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME_TIMESTAMP_FILE=" + file,
                 "FAKETIME_NO_CACHE=1", "DONT_FAKE_MONOTONIC=1",
                 // The sanitizer build's runtime wants to be loaded first.
                 "ASAN_OPTIONS=verify_asan_link_order=0"});
    return more;
  }
};

}  // namespace orvale::server::testsupport
