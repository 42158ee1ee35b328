// TLS for tests: a throw-away certificate authority made at test time, and two TLS servers on
// loopback that present a certificate it signed.
//
//   auto ca = orvale::testsupport::throwawayCA::create();        // nullptr when openssl fails
//   // Trust it the way the program does: SSL_CERT_FILE=ca->caFile() in the getenv given to
//   // the client.
//
//   HTTP/1.1 over TLS, scripted: put a tlsFront before an httpServer; it ends TLS and relays the
//   bytes to the plain server, so everything httpServer offers (handlers, recorded requests,
//   connection counts) works for https too.
//     orvale::testsupport::httpServer plain(handler);
//     auto front = orvale::testsupport::tlsFront::start(*ca, plain.port());
//     front->url("/path")  ->  "https://localhost:<port>/path"
//
//   HTTP/2 over TLS: nghttpd (Debian nghttp2-server) serving files from a folder; it answers
//   200 with a file's content, 404 otherwise.
//     auto h2 = orvale::testsupport::nghttpdServer::start(*ca, {{"api/v1/lookup", "{}"}});
//
// The certificate names localhost, 127.0.0.1 and ::1. Servers stop when destroyed; a
// server process is also killed if the test process dies.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace orvale::testsupport {

class throwawayCA {
 public:
  // Makes a CA and a server certificate in a new temporary folder with the openssl tool.
  static std::unique_ptr<throwawayCA> create();

  std::string dir() const { return dir_.path().string(); }        // removed with the object
  std::string caFile() const { return dir() + "/ca.pem"; }        // the CA certificate, PEM
  std::string certFile() const { return dir() + "/server.pem"; }  // the server's certificate
  std::string keyFile() const { return dir() + "/server.key"; }   // its private key

 private:
  throwawayCA() = default;
  tempDir dir_;
};

// Ends TLS on an ephemeral port of 127.0.0.1 and relays each connection to a plain TCP port of
// 127.0.0.1 (one backend connection per TLS connection). Offers only http/1.1 by ALPN.
class tlsFront {
 public:
  static std::unique_ptr<tlsFront> start(const throwawayCA& ca, int backendPort);
  ~tlsFront();

  int port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view host = "localhost") const;
  int connections() const { return accepted_.load(); }

 private:
  tlsFront() = default;
  void acceptLoop();
  void relay(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  int backendPort_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// nghttpd on 127.0.0.1 serving `files` (path relative to the root → content) over TLS with h2.
class nghttpdServer {
 public:
  static std::unique_ptr<nghttpdServer> start(const throwawayCA& ca,
                                              const std::map<std::string, std::string>& files);
  ~nghttpdServer();

  int port() const { return port_; }
  std::string url(std::string_view path = "/", std::string_view host = "localhost") const;

 private:
  nghttpdServer() = default;
  int pid_ = -1;
  int port_ = 0;
  std::string root_;
};

}  // namespace orvale::testsupport
