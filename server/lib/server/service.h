// The HTTP side of the service: routes, keys and limits, error envelopes, compression, access log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "cli/errors.h"
#include "server/keys.h"
#include "server/limits.h"
#include "server/locator.h"
#include "server/options.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvale::server {

using cli::Error;
using cli::Status;

inline constexpr std::string_view kLookupPath = "/api/v1/lookup";
// Batches above this size are refused: it is what the client sends at most.
inline constexpr std::size_t kMaxBatch = 100;
// Answers at or below this size go out uncompressed: gzip's header and the work would cost more
// than the bytes it saves.
inline constexpr std::size_t kGzipThreshold = 1024;

struct serviceSettings {
  limitSettings limits;
  std::size_t maxBody = 64 * 1024;
  std::size_t threads = 0;  // 0: a default from the number of cores
  std::string tlsCert;      // both set: serve HTTPS
  std::string tlsKey;
};

// Receives one access-log line, without its line feed.
using logSink = std::function<void(std::string_view line)>;

// One answer before it is put on the wire.
struct reply {
  int status = 200;
  std::string body;             // JSON
  std::string allow;            // the Allow header of a 405
  std::int64_t retryAfter = 0;  // seconds, for a 429
  std::int64_t addresses = 0;   // how many addresses the request asked for, for the log
  std::string requestID;        // the id inside an error envelope; successes get one in send()
};

class Service {
 public:
  // Builds the server; fails when the TLS files cannot be loaded.
  static std::expected<std::unique_ptr<Service>, Error> create(const Locator& locator, Keyring keys,
                                                               serviceSettings settings,
                                                               logSink log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Opens the listening socket; gives the port, which matters when port 0 asked for any.
  std::expected<int, Error> bind(const listenAddress& where);
  // Serves on the bound socket until stop().
  Status run();
  // Stops accepting, lets the running requests finish; callable from any thread, also before
  // run() has started.
  void stop();
  bool tls() const { return tls_; }

 private:
  Service(const Locator& locator, Keyring keys, serviceSettings settings, logSink log);

  // Tunes the HTTP server and installs the routes.
  void configure();
  void handle(const httplib::Request& req, httplib::Response& res);
  // Gives the answers that httplib makes before any route runs (an unparsable request, a body
  // over --max-body) an envelope and a log line; false for answers of ours.
  bool answerLibraryError(const httplib::Request& req, httplib::Response& res);
  reply route(const httplib::Request& req);
  reply single(const httplib::Request& req, std::size_t key);
  reply batch(const httplib::Request& req, std::size_t key);
  reply failure(int status, std::string_view code, std::string message);
  void send(const httplib::Request& req, httplib::Response& res, const reply& r);
  void logLine(const httplib::Request& req, int status, std::int64_t addresses,
               std::chrono::steady_clock::duration took, std::string_view requestID);
  std::string newRequestID();

  const Locator& locator_;
  Keyring keys_;
  serviceSettings settings_;
  logSink log_;
  Limiter limiter_;
  std::unique_ptr<httplib::Server> http_;
  bool tls_ = false;
  std::mutex randomMutex_;
  std::mt19937_64 random_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace orvale::server
