// Loopback HTTP/1.1 servers for tests: a scripted one that answers from a handler and records
// every request it received, and a raw one that hands each connection to the test for faults.
//
// Both listen on an ephemeral port of 127.0.0.1 (or ::1), serve each connection on its own
// thread, and stop when destroyed. Every wait is bounded, so a test that goes wrong ends
// instead of hanging.
//
//   orvale::testsupport::httpServer server([](const orvale::testsupport::receivedRequest& r) {
//     return orvale::testsupport::scriptedResponse{.status = 200, .body = "{}"};
//   });
//   ... send to server.url("/api/v1/lookup?ip=1.1.1.1") ...
//   EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvale::testsupport {

using headerFields = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it off the wire.
struct receivedRequest {
  std::string method;
  std::string target;    // as on the request line, e.g. "/api/v1/lookup?ip=1.1.1.1"
  std::string version;   // "HTTP/1.1"
  headerFields headers;  // in the order received, names as sent
  std::string body;      // by Content-Length or chunked encoding
  int connection = 0;    // which accepted connection carried it, counting from 0

  // The first value of a header, names compared without case; nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // How many fields of that name the request carried.
  std::size_t count(std::string_view name) const;
};

// The answer to one request. The body is sent with Content-Length unless `chunked` is set.
struct scriptedResponse {
  int status = 200;
  headerFields headers;  // sent in this order after the status line
  std::string body;
  bool chunked = false;                      // Transfer-Encoding: chunked, no Content-Length
  std::chrono::milliseconds headerDelay{0};  // pause before anything is sent
  std::size_t pieces = 1;                    // body split into this many writes ...
  std::chrono::milliseconds pieceDelay{0};   // ... with this pause before each
  bool close = false;                        // close the connection after this answer
};

// A plain answer: a status, a body and the given fields.
inline scriptedResponse reply(int status, std::string body = "", headerFields headers = {}) {
  scriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The quota member of a service answer, as the client tests expect to see it reported.
inline constexpr const char* kQuotaJSON =
    R"({"daily_limit":10000,"used":2500,"remaining":7500,"reset_at":"2025-01-01 00:00","rate_limit":60})";

using requestHandler = std::function<scriptedResponse(const receivedRequest&)>;

// A connection handed to a raw handler: blocking reads and writes with a time bound.
class rawConnection {
 public:
  explicit rawConnection(int fd) : fd_(fd) {}
  // Reads one request (headers and a Content-Length or chunked body); nullopt when the peer
  // closed or nothing came within `wait`.
  std::optional<receivedRequest> readRequest(
      std::chrono::milliseconds wait = std::chrono::seconds(5));
  // Writes all bytes; false when the peer is gone.
  bool write(std::string_view bytes);
  // Ends the connection with an orderly close (FIN) at once; with `reset`, with a reset (RST)
  // when the handler returns.
  void close(bool reset = false);
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string pending_;  // bytes read beyond the last request
};

// Takes over one accepted connection; `index` counts connections from 0.
using connectionHandler = std::function<void(rawConnection& conn, int index)>;

class httpServer {
 public:
  // Scripted server: keeps connections open between requests (HTTP/1.1 keep-alive) and
  // answers each request with handler(request).
  explicit httpServer(requestHandler handler, std::string bindAddress = "127.0.0.1");
  // Raw server: each connection goes to `handler`, and is closed when it returns.
  static std::unique_ptr<httpServer> raw(connectionHandler handler,
                                         std::string bindAddress = "127.0.0.1");
  ~httpServer();
  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path` (which should start with "/"); `host` may
  // name the server otherwise, e.g. "localhost".
  std::string url(std::string_view path = "/", std::string_view host = "") const;

  // Everything received so far, in order of arrival (scripted server; a raw handler can add
  // through record()).
  std::vector<receivedRequest> requests() const;
  void record(receivedRequest request);
  // Connections accepted so far.
  int connections() const { return accepted_.load(); }

 private:
  struct rawTag {};
  httpServer(rawTag, connectionHandler handler, std::string bindAddress);
  void start(std::string bindAddress);
  void acceptLoop();
  void serveScripted(rawConnection& conn, int index);

  requestHandler scripted_;
  connectionHandler raw_;
  std::string host_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<receivedRequest> requests_;
  std::vector<int> openFds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The gzip form of `data` (one member), for answers with Content-Encoding: gzip.
std::string gzipCompress(std::string_view data);

}  // namespace orvale::testsupport
