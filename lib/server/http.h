// The HTTP layer of the service, on h2o's event loop: listeners, TLS with HTTP/2 by ALPN,
// connection limits and timeouts, and the hand-over of each request to the serviceHandler.
//
// Each event-loop thread serves many connections; an idle or slow connection costs its buffers,
// never a thread. A watchdog on every loop closes connections that stay idle past
// --idle-timeout or take longer than --header-timeout to deliver a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"
#include "server/forwarded.h"
#include "server/handler.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/options.h"

namespace orvale::server {

// Connections the --metrics-listen address takes beyond the connection cap, so that health checks
// and scrapes still get in while the main listeners are full.
inline constexpr std::size_t kOperationsConnections = 16;

// HTTP/2 answers built but not yet wholly sent (a client may hold them back by flow control)
// are bounded three ways. One connection may hold --max-unsent bytes, and kConnectionStreams
// streams while its client gives a new stream less than kOpenWindow of window; one client
// address (behind trusted proxies, the client they name) kClientUnsent bytes (at least
// --max-unsent) and kClientStreams streams. Past its share a connection's or a client's new
// streams are refused, and nobody else's. The process as a whole may hold kUnsentTotal bytes
// and kTotalStreams streams: past them nothing is refused, but the connections that hold the
// most and have had the least delivered are closed until the loops are back under
// kShedTarget of them. (A held stream costs about 6 KiB besides its answer.)
inline constexpr std::size_t kConnectionStreams = 32;
inline constexpr std::int64_t kOpenWindow = 16 * 1024;
inline constexpr std::size_t kClientUnsent = 8 * 1024 * 1024;
inline constexpr std::size_t kClientStreams = 1024;
inline constexpr std::size_t kUnsentTotal = 64 * 1024 * 1024;
inline constexpr std::size_t kTotalStreams = 16 * 1024;
inline constexpr double kShedTarget = 0.75;

struct httpSettings {
  std::vector<listenAddress> listen;
  std::optional<listenAddress> metricsListen;  // set: /metrics and /healthz only there
  std::size_t maxBody = 64 * 1024;
  std::size_t maxUnsent = 1024 * 1024;  // per HTTP/2 connection; see kConnectionStreams
  std::size_t maxConnections = 4096;
  std::size_t maxConnectionsPerAddress = 256;  // 0: no limit; trusted proxies are exempt
  int backlog = 4096;
  cli::duration headerTimeout = 10 * cli::kSecond;
  cli::duration idleTimeout = 60 * cli::kSecond;
  std::size_t threads = 1;
  std::string tlsCert;  // both set: the main listeners speak TLS
  std::string tlsKey;
  std::vector<network> trustedProxies;  // peers whose forwarding fields name the client
};

class httpService {
 public:
  // Binds every listening socket, exclusively (a second server on an address in use fails
  // here), and loads the TLS files. Nothing is served until start().
  static std::expected<std::unique_ptr<httpService>, Error> open(httpSettings settings,
                                                                 serviceHandler& handler,
                                                                 metricsRegistry& metrics,
                                                                 logWriter& log);
  ~httpService();
  httpService(const httpService&) = delete;
  httpService& operator=(const httpService&) = delete;

  // The bound addresses as URLs, main listeners first, then the metrics listener if any.
  std::vector<std::string> urls() const;
  // Starts the event-loop threads.
  Status start();
  // Loads the TLS certificate and key again; connections made from now on use them. On failure
  // the old ones stay.
  Status reloadTLS();
  // Stops accepting and asks open connections to close once their request is answered.
  void drain();
  // Whether the drain is over: every loop has closed its descriptors of the listening sockets,
  // and no connection is left. Until then a loop may still take a connection the kernel had
  // queued for it, which stop() would cut before its answer.
  bool drained() const;
  // Ends the event loops, closing what is still open, and joins their threads.
  void stop();

  struct impl;

 private:
  explicit httpService(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

}  // namespace orvale::server
