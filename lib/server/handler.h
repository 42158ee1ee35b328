// The request handling of the service, apart from any HTTP library: routes, keys, limits,
// lookups, JSON, compression and the operations endpoints. The HTTP layer turns each request into
// an httpRequest, calls serviceHandler::handle, and puts the httpResponse on the wire.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "server/keys.h"
#include "server/limits.h"
#include "server/locator.h"
#include "server/metrics.h"
#include "server/wire.h"

namespace orvale::server {

using cli::Error;
using cli::Status;

inline constexpr std::string_view kLookupPath = "/api/v1/lookup";
// The caller's quota, charging nothing.
inline constexpr std::string_view kQuotaPath = "/api/v1/quota";
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kMetricsPath = "/metrics";
inline constexpr std::string_view kReadyPath = "/readyz";
// Batches above this size are refused: it is what the client sends at most.
inline constexpr std::size_t kMaxBatch = 100;
// Answers at or below this size go out uncompressed: gzip's header and the work would cost more
// than the bytes it saves.
inline constexpr std::size_t kGzipThreshold = 1024;

// What a request carries that the handler looks at.
struct httpRequest {
  std::string_view method;
  std::string_view target;  // path and query, as sent
  bool hasAuthorization = false;
  std::string_view authorization;
  std::string_view acceptEncoding;
  std::string_view body;
  std::size_t headBytes = 0;  // request line and header fields, as --max-header counts them
  // Which endpoints the listener that took the request serves.
  bool api = true;
  bool operations = true;
};

struct httpResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  bool gzipped = false;
  std::string allow;                 // the Allow header of a 405
  std::string_view wwwAuthenticate;  // the challenge of a 401
  std::int64_t retryAfter = 0;       // seconds, for a 429 or a 503
  std::string requestID;
  // When each file a lookup was answered from was made (kDataBuiltHeader), so that a client
  // can tell how old the answer is; empty for other answers.
  std::string dataBuilt;
  std::string dataSource;  // a lookup's answer: who made the data, as its licences ask
  // For the log and the metrics.
  std::string_view route = "other";
  std::int64_t addresses = 0;
  std::string keyName;  // the key's label or place (keyEntry::name), when a valid key was given
  std::string plan;     // and its plan
  // The rate headers: the key's limits, and where it stands in each.
  std::string rateLimitPolicy, rateLimit;
  std::string problem;  // a fault of the service's own behind a 5xx, for the log only
};

// What a reload replaces as a whole: requests in flight keep the set they started with.
struct serviceData {
  keyring keys;
  std::shared_ptr<const addressLocator> locator;
  std::string dataBuilt;  // dataBuiltText of the locator's files
};

// The header that says when the data of a lookup's answer was made.
inline constexpr std::string_view kDataBuiltHeader = "x-data-built";

// The value of kDataBuiltHeader: each file's name (without its folder) and the UTC time it was
// made, "location.db=2022-10-29T00:00:00Z, city.mmdb=2026-06-05T13:12:09Z".
std::string dataBuiltText(const std::vector<dataFile>& files);

// A lookup waiting for its quota store: what it needs to be answered once the store has spoken.
// It holds nothing of the request it came from.
struct pendingLookup {
  quotaCall call;
  bool quotaOnly = false;                   // GET /api/v1/quota: the quota alone, no lookup
  std::string keyName;                      // keyEntry::name
  std::string plan;                         // the key's plan, by name
  std::shared_ptr<const serviceData> data;  // the set the request started with
  bool batch = false;
  std::vector<std::string> ips;  // the single lookup's address, or the batch's
  bool gzip = false;             // the client takes gzip
  // Set when the request's content is refused: it still counts against the rate first (checks
  // run key, rate, content, allowance), and gets this answer unless the rate refuses it.
  std::optional<httpResponse> invalid;
};

// The first half of a request: its answer, or a lookup that waits for the quota store.
using handlerStep = std::variant<httpResponse, pendingLookup>;

struct handlerSettings {
  std::size_t maxBody = 64 * 1024;
  std::size_t maxHeader = 8 * 1024;
  std::string version;  // for the build-info metric
};

class serviceHandler {
 public:
  serviceHandler(handlerSettings settings, std::shared_ptr<const serviceData> data,
                 std::unique_ptr<quotaStore> quota, metricsRegistry& metrics);

  // Answers a request, or gives the quota call it waits for; safe to call from several threads
  // at once. Requests that need no store (operations, refusals) are always answered here.
  handlerStep begin(const httpRequest& req);
  // Hands a waiting lookup's call to the quota store; `done` is called once, on any thread,
  // possibly before this returns.
  void submit(const pendingLookup& p, quotaDone done);
  // The answer to a waiting lookup once the store has given its result.
  httpResponse finish(const pendingLookup& p, quotaResult quota);
  // Gives back the charge of a lookup whose answer was given up on (see quotaStore::refund).
  void refund(const pendingLookup& p) { quota_->refund(p.call); }
  // Both halves, waiting for the store: for tests and benchmarks, never on an event loop.
  httpResponse handle(const httpRequest& req);

  // An error envelope answer, for refusals that the HTTP layer makes itself (a body over
  // --max-body, a malformed request); with `quota`, the caller's quota beside the error.
  httpResponse failure(int status, std::string_view code, std::string message,
                       const cli::Quota* quota = nullptr);
  // The envelope for a status that the HTTP layer produced on its own.
  httpResponse failureForStatus(int status);

  void replaceData(std::shared_ptr<const serviceData> data) { data_.store(std::move(data)); }
  std::shared_ptr<const serviceData> data() const { return data_.load(); }
  // Why the quota store cannot serve lookups now, empty while it can (quotaStore::unready).
  std::string storeUnready() const { return quota_->unready(); }
  // While draining, /healthz answers 503 so that load balancers move traffic elsewhere.
  void setDraining() { draining_ = true; }

 private:
  handlerStep route(const httpRequest& req);
  httpResponse operations(const httpRequest& req);
  // The quota call of a request made with the key at `key`, charging `addresses`.
  pendingLookup callFor(const httpRequest& req, std::shared_ptr<const serviceData> data,
                        std::size_t key, std::int64_t addresses);
  handlerStep single(const httpRequest& req, std::shared_ptr<const serviceData> data,
                     std::size_t key);
  handlerStep batch(const httpRequest& req, std::shared_ptr<const serviceData> data,
                    std::size_t key);
  handlerStep rateFirst(const httpRequest& req, std::shared_ptr<const serviceData> data,
                        std::size_t key, httpResponse invalid);
  // 400 invalid_ip with `message`, counted: a lookup value that is not an IP address.
  httpResponse invalidAddress(std::string message);
  void compress(bool gzip, httpResponse& r);
  httpResponse refused(const refusal& why, std::int64_t addresses, const std::string& plan);
  std::string newRequestID();

  handlerSettings settings_;
  std::atomic<std::shared_ptr<const serviceData>> data_;
  metricsRegistry& metrics_;
  std::unique_ptr<quotaStore> quota_;
  gzipCompressor gzip_;
  std::atomic<bool> draining_{false};
  std::mutex randomMutex_;
  std::mt19937_64 random_;
};

}  // namespace orvale::server
