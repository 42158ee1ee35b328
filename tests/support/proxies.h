// Real proxies on loopback for tests: Debian's tinyproxy (HTTP, with CONNECT) and microsocks
// (SOCKS5), each run as a child process for the lifetime of one helper object.
//
//   orvale::testsupport::proxyOptions options;
//   options.bindAddress = "127.0.0.2";
//   orvale::testsupport::tinyproxyServer proxy(options);
//   ASSERT_TRUE(proxy.ok()) << proxy.error();
//   settings.httpProxy = proxy.url();
//
// Both are killed and reaped by the destructor, and also die with the test process if it
// crashes, so no proxy outlives its test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace orvale::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago: a socket is bound to port 0, its port
// read and the socket closed. Another process may take the port before it is used; the proxy
// helpers start over with a new port when that happens. Returns 0 when no socket could be bound.
int pickFreeLoopbackPort();

// Loopback is never proxied, so a proxied target has to be named by something that is neither
// "localhost" nor an address literal yet still reaches this machine: its own host name, when the
// hosts file maps it to a loopback address (Debian does, to 127.0.0.1 or 127.0.1.1).
struct loopbackName {
  std::string name;
  std::string address;
};
// This machine's name and its IPv4 loopback address; nullopt when it has none.
std::optional<loopbackName> findLoopbackName();

// The IPv4 peer address of a connection, "" when unknown.
std::string peerAddress(int fd);

// Whether something accepts TCP connections on 127.0.0.1:port within `timeout`.
bool waitForListener(int port, std::chrono::milliseconds timeout);

// A child process started from an argument list (argv[0] looked up in PATH), its standard output
// and error appended to `logPath`. The destructor sends SIGTERM, then SIGKILL after a second,
// and reaps it. The child gets SIGKILL when the thread that started it ends.
class childProcess {
 public:
  childProcess() = default;
  childProcess(const std::vector<std::string>& argv, const std::filesystem::path& logPath);
  ~childProcess();
  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&& other) noexcept;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // False once the child has ended (it is reaped then).
  bool running();
  // Ends and reaps the child; nothing happens when it is not running.
  void stop();

 private:
  pid_t pid_ = -1;
};

// Options shared by both proxies.
struct proxyOptions {
  // When both are set, clients must authenticate with them: Basic credentials for tinyproxy,
  // SOCKS5 user/password for microsocks. tinyproxy's configuration only takes letters, digits,
  // "-", "." and "_" in them; microsocks takes any text.
  std::string user;
  std::string password;
  // When set (e.g. "127.0.0.2"), the proxy opens its outgoing connections from this local
  // address, so a target server on loopback can tell proxied requests (remote address
  // 127.0.0.2) from direct ones (127.0.0.1).
  std::string bindAddress;
};

// Shared life cycle of a proxy child: a temporary folder for its files, the process, its port.
class proxyProcess {
 public:
  ~proxyProcess();
  proxyProcess(const proxyProcess&) = delete;
  proxyProcess& operator=(const proxyProcess&) = delete;

  // Whether the proxy is up; when not, error() says why.
  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The proxy's own output so far (for failure messages).
  std::string log() const;

 protected:
  proxyProcess();
  // Tries a few ports: `argvFor(port)` gives the command line for one attempt.
  void start(const std::function<std::vector<std::string>(int port)>& argvFor);
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  tempDir dir_;
  childProcess child_;
  int port_ = 0;
  std::string error_;
};

// tinyproxy listening on 127.0.0.1: forwards plain http requests (adding a "Via" header naming
// tinyproxy) and tunnels any port with CONNECT.
class tinyproxyServer : public proxyProcess {
 public:
  explicit tinyproxyServer(const proxyOptions& options = {});
  // "http://127.0.0.1:PORT", without credentials.
  std::string url() const;
};

// microsocks listening on 127.0.0.1: a SOCKS5 proxy that resolves names itself.
class microsocksServer : public proxyProcess {
 public:
  explicit microsocksServer(const proxyOptions& options = {});
  // "socks5://127.0.0.1:PORT", without credentials.
  std::string url() const;
};

}  // namespace orvale::testsupport
