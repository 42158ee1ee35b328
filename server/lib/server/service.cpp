/*
 * Answers address lookups over HTTP or HTTPS. httplib hands each routed request to handle(), which
 * has route() check path, method, key and rate before single() or batch() charges the quota and
 * asks the locator; the resulting reply goes through send() and logLine(). Errors that httplib
 * raises itself join the same path in answerLibraryError(). Requests run on several worker threads
 * at once and share the keyring, limiter and random generator. An instance is created, then bound,
 * then run, while stop() may come from another thread at any point.
 */
#include "server/service.h"

#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "cli/records.h"
#include "cli/text.h"
#include "server/wire.h"

namespace orvale::server {
namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr cli::jsonStyle kWireStyle{.indent = false, .escapeHTML = false};

// The code of an answer that httplib made itself (bad request line, body over the limit, ...).
std::string_view codeForStatus(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 413:
      return "payload_too_large";
    case 414:
      return "uri_too_long";
    default:
      return status >= 500 ? "internal_error" : "bad_request";
  }
}

std::string messageForStatus(int status, std::size_t maxBody) {
  switch (status) {
    case 404:
      return "接口不存在";
    case 413:
      return "请求体过大（上限 " + std::to_string(maxBody) + " 字节）";
    case 414:
      return "请求地址过长";
    default:
      return status >= 500 ? "服务器内部错误" : "请求格式不正确";
  }
}

// Log lines hold only printable ASCII and UTF-8, so that a crafted path cannot forge a line.
std::string printable(std::string_view s) {
  std::string out;
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xE6 would be negative,
  // count as below 0x20 and turn into "?". A line feed does become "?", so "a\nb" is logged as
  // "a?b".
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

// IPv6 peers get brackets to keep address and port apart: "::1" and 5000 give "[::1]:5000".
std::string peerText(const httplib::Request& req) {
  if (req.remote_addr.find(':') != std::string::npos) {
    return "[" + req.remote_addr + "]:" + std::to_string(req.remote_port);
  }
  return req.remote_addr + ":" + std::to_string(req.remote_port);
}

// The certificate path alone decides between HTTP and HTTPS. SSLServer's constructor reports
// unusable files only through is_valid(), so that check has to come before the server is used.
std::expected<std::unique_ptr<httplib::Server>, Error> makeServer(const serviceSettings& s) {
  if (s.tlsCert.empty()) return std::make_unique<httplib::Server>();
  auto tls = std::make_unique<httplib::SSLServer>(s.tlsCert.c_str(), s.tlsKey.c_str());
  if (!tls->is_valid()) {
    return std::unexpected(Error("无法加载 TLS 证书或私钥: " + s.tlsCert + ", " + s.tlsKey));
  }
  return tls;
}

}  // namespace

// The limiter is built from the members, not the parameters, which have been moved from by then.
// This relies on keys_ and settings_ being declared before limiter_ in the class. The locator is
// only referenced and must outlive the service.
Service::Service(const Locator& locator, Keyring keys, serviceSettings settings, logSink log)
    : locator_(locator),
      keys_(std::move(keys)),
      settings_(std::move(settings)),
      log_(std::move(log)),
      limiter_(settings_.limits, keys_.size()),
      random_(std::random_device{}()) {}

// Defined here because the header only forward-declares httplib::Server, and unique_ptr needs the
// complete type to delete it.
Service::~Service() = default;

// The HTTP server is made from the settings already moved into the object, and configure() needs
// http_ in place. On a TLS failure the half-built service is simply destroyed.
std::expected<std::unique_ptr<Service>, Error> Service::create(const Locator& locator, Keyring keys,
                                                               serviceSettings settings,
                                                               logSink log) {
  std::unique_ptr<Service> s(
      new Service(locator, std::move(keys), std::move(settings), std::move(log)));
  auto http = makeServer(s->settings_);
  if (!http) return std::unexpected(http.error());
  s->http_ = std::move(*http);
  s->tls_ = !s->settings_.tlsCert.empty();
  s->configure();
  return s;
}

// With no thread count set, 16 cores give max(8, 32) = 32 workers and 2 cores give 8; an unknown
// core count, reported as 0, counts as 1 and gives 8 too.
void Service::configure() {
  // Keep-alive connections each hold a worker while they are open, so the pool is larger than
  // the number of cores; the lookups themselves are short.
  const std::size_t threads =
      settings_.threads > 0
          ? settings_.threads
          : std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
  http_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  http_->set_keep_alive_max_count(100000);
  // Seconds: an idle connection gives its worker back after this time.
  http_->set_keep_alive_timeout(5);
  http_->set_tcp_nodelay(true);
  // httplib refuses a larger body with 413 before the handler runs, so that answer comes from
  // answerLibraryError.
  http_->set_payload_max_length(settings_.maxBody);

  // The handlers keep this pointer, so the service must stay at one address; create() hands it out
  // in a unique_ptr and copying is deleted.
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  // Every path and method goes to one handler, so that 404 and 405 answers get the same
  // envelope, request id and log line as the rest.
  http_->Get(".*", handler);
  http_->Post(".*", handler);
  http_->Put(".*", handler);
  http_->Patch(".*", handler);
  http_->Delete(".*", handler);
  http_->Options(".*", handler);
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        return answerLibraryError(req, res) ? httplib::Server::HandlerResponse::Handled
                                            : httplib::Server::HandlerResponse::Unhandled;
      }));
  http_->set_exception_handler(
      [this](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        send(req, res, failure(500, "internal_error", "服务器内部错误"));
      });
}

// httplib calls this for error statuses, including those set by handle(). An empty body is what
// marks an answer as httplib's own, so every error reply of ours must carry a body.
bool Service::answerLibraryError(const httplib::Request& req, httplib::Response& res) {
  // Our own answers already have a body and pass through untouched.
  if (!res.body.empty()) return false;
  const auto started = std::chrono::steady_clock::now();
  const reply r = failure(res.status, codeForStatus(res.status),
                          messageForStatus(res.status, settings_.maxBody));
  // The log line shows 0 addresses, since no lookup code saw the request, and a duration that
  // covers only the making of this answer.
  send(req, res, r);
  logLine(req, r.status, 0, std::chrono::steady_clock::now() - started, r.requestID);
  return true;
}

std::expected<int, Error> Service::bind(const listenAddress& where) {
  int port = where.port;
  // Port 0 lets the system choose, and the chosen port is returned. Both ways of failing end as
  // -1, while the message quotes the port that was asked for.
  if (port == 0) {
    port = http_->bind_to_any_port(where.host);
    if (port <= 0) port = -1;
  } else if (!http_->bind_to_port(where.host, port)) {
    port = -1;
  }
  if (port < 0) {
    return std::unexpected(Error("无法监听 " + where.host + " 端口 " + std::to_string(where.port) +
                                 "：地址无效、已被占用或没有权限"));
  }
  return port;
}

// Sets started_ and then reads stopping_, while stop() sets stopping_ and then reads started_.
// Whatever the interleaving, at least one side sees the other, so a stop is not lost: either run()
// returns at once or stop() goes on to halt the server.
Status Service::run() {
  started_ = true;
  if (stopping_) {
    finished_ = true;
    return {};
  }
  const bool ok = http_->listen_after_bind();
  finished_ = true;
  // listen_after_bind() returning false is an error only if nobody asked to stop.
  if (!ok && !stopping_) return std::unexpected(Error("监听中断"));
  return {};
}

void Service::stop() {
  stopping_ = true;
  // run() has not begun; it will find stopping_ set and return without serving.
  if (!started_) return;
  // run() may have been entered but not yet be accepting; httplib's stop() only acts on a
  // running server, so wait (briefly) for it to get there.
  for (int i = 0; i < 2000 && !http_->is_running() && !finished_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  http_->stop();
}

// The generator is shared by the workers and not thread-safe, hence the lock, held only for the
// draw. The id is 16 hex digits with leading zeros, 255 giving 00000000000000ff; the buffer's 17th
// byte is for the terminator.
std::string Service::newRequestID() {
  std::uint64_t v = 0;
  {
    std::lock_guard<std::mutex> lock(randomMutex_);
    v = random_();
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf, 16);
}

void Service::handle(const httplib::Request& req, httplib::Response& res) {
  const auto started = std::chrono::steady_clock::now();
  reply r;
  try {
    r = route(req);
  } catch (const std::exception&) {
    // Only allocation failures can get here; answer rather than drop the connection.
    r = failure(500, "internal_error", "服务器内部错误");
  }
  // Successes get an id too, so that any answer can be quoted to support and found in the log.
  if (r.requestID.empty()) r.requestID = newRequestID();
  send(req, res, r);
  logLine(req, r.status, r.addresses, std::chrono::steady_clock::now() - started, r.requestID);
}

// The order of checks decides what a request costs: a wrong path, method or key is answered before
// the limiter is touched, and the rate is checked before any quota is charged or body parsed.
reply Service::route(const httplib::Request& req) {
  if (req.path != kLookupPath) {
    return failure(404, "not_found", "接口不存在: " + printable(req.path));
  }
  // httplib sends HEAD to the Get handlers, so it is treated as a GET here and is charged like
  // one.
  const bool isGet = req.method == "GET" || req.method == "HEAD";
  if (!isGet && req.method != "POST") {
    reply r = failure(405, "method_not_allowed",
                      "不支持的请求方法 " + printable(req.method) + "，请使用 GET 或 POST");
    r.allow = "GET, HEAD, POST";
    return r;
  }
  if (!req.has_header("Authorization")) {
    return failure(401, "unauthorized", "缺少 API 密钥，请在 Authorization 头中以 Bearer 方式提供");
  }
  // bearerToken gives a view into its argument: keep the header's text alive while it is used.
  const std::string authorization = req.get_header_value("Authorization");
  const auto token = bearerToken(authorization);
  // A malformed header and an unknown key give the same answer. The value found also selects the
  // key's entry in the limiter, which was sized by the number of keys.
  const auto key = token ? keys_.find(*token) : std::nullopt;
  if (!key) return failure(401, "unauthorized", "API 密钥无效");
  if (auto admitted = limiter_.admit(*key, Limiter::clock::now()); !admitted) {
    reply r = failure(429, "rate_limited",
                      "请求过于频繁，每分钟最多 " + std::to_string(settings_.limits.rateLimit) +
                          " 次，请稍后再试");
    r.retryAfter = admitted.error().retryAfterSeconds;
    return r;
  }
  return isGet ? single(req, *key) : batch(req, *key);
}

// Validates before charging, so a missing or malformed address uses no quota. A malformed one
// still logs 1 address, a missing one 0.
reply Service::single(const httplib::Request& req, std::size_t key) {
  const auto ip = queryParameter(req.target, "ip");
  if (!ip) return failure(400, "bad_request", "缺少查询参数 ip");
  if (!parseAddress(cli::trim(*ip))) {
    std::string shown = ip->substr(0, 100);
    reply r = failure(400, "bad_request", "不是有效的 IP 地址: " + cli::quote(shown));
    r.addresses = 1;
    return r;
  }
  auto quota = limiter_.charge(key, 1, Limiter::clock::now());
  if (!quota) {
    reply r = failure(429, "quota_exceeded",
                      "今日查询额度已用完（每天 " + std::to_string(settings_.limits.dailyLimit) +
                          " 个地址），将于 " + quota.error().quota.ResetAt + " 恢复");
    r.retryAfter = quota.error().retryAfterSeconds;
    r.addresses = 1;
    return r;
  }
  // The quota in the answer is the one charge() returned, so it reflects this request.
  const cli::singleResponse answer{locator_.lookup(*ip), *quota};
  reply r;
  r.body = cli::writeJSON(answer, kWireStyle);
  r.addresses = 1;
  return r;
}

// Refuses unreadable JSON, an empty list and more than kMaxBatch addresses before charging: 101
// addresses give a 400, logged with 101 but not charged.
reply Service::batch(const httplib::Request& req, std::size_t key) {
  cli::batchRequest request;
  if (auto read = cli::readJSON(req.body, request); !read) {
    return failure(400, "bad_request", "请求体不是有效的 JSON: " + read.error().text());
  }
  const auto n = static_cast<std::int64_t>(request.IPs.size());
  if (request.IPs.empty() || request.IPs.size() > kMaxBatch) {
    reply r = failure(400, "bad_request",
                      "ips 须包含 1 到 " + std::to_string(kMaxBatch) + " 个地址，收到 " +
                          std::to_string(n) + " 个");
    r.addresses = n;
    return r;
  }
  // One charge covers the whole batch ahead of the first lookup. Entries are not validated or
  // deduplicated here, so a malformed or repeated address counts like any other.
  auto quota = limiter_.charge(key, n, Limiter::clock::now());
  if (!quota) {
    const cli::Quota& q = quota.error().quota;
    reply r = failure(429, "quota_exceeded",
                      "今日查询额度不足：本次需要 " + std::to_string(n) + " 个，剩余 " +
                          std::to_string(q.Remaining) + " 个，将于 " + q.ResetAt + " 恢复");
    r.retryAfter = quota.error().retryAfterSeconds;
    r.addresses = n;
    return r;
  }
  cli::batchResponse answer;
  answer.Results.reserve(request.IPs.size());
  // One result per address in request order, so a client can match them by position.
  for (const auto& ip : request.IPs) answer.Results.push_back(locator_.lookup(ip));
  answer.quota = *quota;
  reply r;
  r.body = cli::writeJSON(answer, kWireStyle);
  r.addresses = n;
  return r;
}

// Draws the id once and puts it in both envelope and reply, which lets send() and logLine() repeat
// what the body says.
reply Service::failure(int status, std::string_view code, std::string message) {
  cli::errorEnvelope envelope;
  envelope.Error.Code = std::string(code);
  envelope.Error.Message = std::move(message);
  envelope.Error.RequestID = newRequestID();
  reply r;
  r.status = status;
  r.requestID = envelope.Error.RequestID;
  r.body = cli::writeJSON(envelope, kWireStyle);
  return r;
}

void Service::send(const httplib::Request& req, httplib::Response& res, const reply& r) {
  res.status = r.status;
  res.set_header("X-Request-Id", r.requestID);
  // Set on uncompressed answers too: the encoding depends on the request header, and a cache must
  // know that in either case.
  res.set_header("Vary", "Accept-Encoding");
  if (!r.allow.empty()) res.set_header("Allow", r.allow);
  if (r.retryAfter > 0) res.set_header("Retry-After", std::to_string(r.retryAfter));
  if (r.body.size() > kGzipThreshold && acceptsGzip(req.get_header_value("Accept-Encoding"))) {
    // If compression fails, the plain body goes out below instead of an error. A body of exactly
    // 1024 bytes is not compressed; 1025 is.
    if (auto packed = gzip(r.body)) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(std::move(*packed), std::string(kJSONType));
      return;
    }
  }
  res.set_content(r.body, std::string(kJSONType));
}

void Service::logLine(const httplib::Request& req, int status, std::int64_t addresses,
                      std::chrono::steady_clock::duration took, std::string_view requestID) {
  if (!log_) return;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  char duration[32];
  // Milliseconds with three decimals: 1500 microseconds read "1.500ms".
  std::snprintf(duration, sizeof duration, "%.3fms", ms);
  // The query string stays out: it holds the looked-up address, and keys never travel there.
  log_(localTimestamp() + " " + peerText(req) + " " + printable(req.method) + " " +
       printable(req.path) + " " + std::to_string(status) + " " + std::to_string(addresses) + " " +
       duration + " " + std::string(requestID));
}

}  // namespace orvale::server
