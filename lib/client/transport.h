// The HTTP exchange with the lookup service, carried out by libcurl.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"
#include "client/cli.h"

namespace orvale::cli {

struct httpRequest {
  std::string method;                                        // "GET" or "POST"
  std::string url;                                           // absolute http or https address
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                           // POST body, sent with Content-Length
};

struct httpResponse {
  int status = 0;
  std::string body;        // decoded (gzip removed), at most the cap given to send()
  std::string retryAfter;  // the final answer's Retry-After field, trimmed; "" when absent
  // The final answer's RateLimit-Policy and RateLimit fields as sent, "" when absent.
  std::string rateLimitPolicy, rateLimit;
};

// Where a request failed: before the final answer's headers (the request failed), or while its
// body was read.
struct httpFailure {
  enum class stage { request, body };
  stage where = stage::request;
  Error error;
  // The connection broke under the request (reset, closed with no or half an answer) rather than
  // being refused, timing out or failing a check: sending it again may well succeed.
  bool dropped = false;
  // No connection could be made, or no answer came within the deadline: a service that is
  // restarting looks like this for a moment.
  bool unreachable = false;
};

// Sets up the HTTP library for the whole process, before the first request and while no other
// thread uses it: the runner calls it just before its lookup stage, a test program from its main.
// libcurl counts the calls, so a second one costs nothing.
void initHTTPLibrary();

// Limits of the connection set-up, below the request's own deadline.
struct connectLimits {
  std::chrono::milliseconds connect{30'000};  // to have TCP up
  // TLS, counted from when TCP is up; through a proxy, setting up the tunnel counts as part of it.
  std::chrono::milliseconds handshake{10'000};
};

// Connections that several clients share, for a program with many requests under way at once:
// over https, where the service chooses HTTP/2 by ALPN, their requests travel as concurrent
// streams of one connection; otherwise (HTTP/1.1, or a build without HTTP/2) each request under
// way has a connection of its own, kept between requests as usual. One thread of its own drives
// every transfer, and a client's send waits for its own. The clients hold it, so it lives until
// the last of them is gone.
class sharedConnections {
 public:
  sharedConnections();
  ~sharedConnections();  // only when no transfer is under way (no client is left)
  sharedConnections(const sharedConnections&) = delete;
  sharedConnections& operator=(const sharedConnections&) = delete;

  struct engine;  // what runs the transfers; known only to the transport
  engine& core() { return *engine_; }

 private:
  std::unique_ptr<engine> engine_;
};

// One client per run. It keeps the connections open between requests so batches reuse them, and
// reads the proxy settings through `getenv` at the first request.
class httpClient {
 public:
  // With `shared`, the requests go out over those connections; without, over the client's own.
  httpClient(duration timeout, getenvFunc getenv, connectLimits limits = {},
             std::shared_ptr<sharedConnections> shared = nullptr);
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  // Sends one request, following redirects, within one deadline of `timeout`; reads at most
  // maxBodyBytes of the decoded body and leaves the rest unread.
  std::expected<httpResponse, httpFailure> send(const httpRequest& request,
                                                std::size_t maxBodyBytes);
  // Once `flag` is set, a request under way ends within about a second with "cancelled"; for a
  // program told to stop at once, which has no time to wait for the answers on their way.
  void cancelWhen(std::shared_ptr<const std::atomic<bool>> flag);

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace orvale::cli
