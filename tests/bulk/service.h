// What the orvale-bulk tests share: the real service as a child process, and address lists.
#pragma once

#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "child.h"

namespace orvale::cli::bulk {

// An orvale-server on a free loopback port with memory state and one key, stopped at the end.
// Given --tls-cert and --tls-key among `extra`, it serves https (HTTP/2 by ALPN).
class realService {
 public:
  static constexpr const char* key = "bulk-test-key";

  // On `port` when given: a service started again where the one before it was.
  explicit realService(std::vector<std::string> extra = {}, int port = 0) {
    // No grace before a stop: no load balancer is told to look elsewhere.
    std::vector<std::string> args = {
        "--listen", "127.0.0.1:" + std::to_string(port), "--state", "memory", "--drain-grace", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    server::testsupport::spawn(server_, ORVALE_SERVER_BINARY, args,
                               {std::string("ORVALE_SERVER_KEYS=") + key});
    port_ = server::testsupport::listeningPort(server_);
  }
  ~realService() { stop(); }
  int port() const { return port_; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  // Stops the service and gives its log (a JSON object a line), the start-up lines included.
  const std::string& stop() {
    if (server_.pid > 0) kill(server_.pid, SIGTERM);
    server::testsupport::waitExit(server_);
    return server_.errText;
  }
  // Ends the service at once, as a crash would.
  void kill9() {
    if (server_.pid > 0) kill(server_.pid, SIGKILL);
    server::testsupport::waitExit(server_);
  }

 private:
  server::testsupport::child server_;
  int port_ = -1;
};

// n distinct public addresses, from the from-th on.
inline std::vector<std::string> addresses(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) {
    out.push_back(std::to_string(11 + i / 60000) + "." + std::to_string(i / 250 % 240 + 1) + "." +
                  std::to_string(i % 250 + 1) + ".7");
  }
  return out;
}

// One address a line.
inline std::string joined(const std::vector<std::string>& ips) {
  std::string text;
  for (const auto& ip : ips) text += ip + "\n";
  return text;
}

}  // namespace orvale::cli::bulk
