// The request hook: what the service takes from h2o's request, the refusals made before the
// handler sees it, the answers, and the filter that gives h2o's own error answers the
// service's envelope.
#define H2O_USE_LIBUV 0
#include <h2o.h>
#include <h2o/http1.h>
#include <h2o/http2.h>
#include <sys/socket.h>

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "base/text.h"
#include "server/h2o_private.h"
#include "server/http_impl.h"
#include "wire/http_status.h"

namespace orvale::server {
namespace {

// The status line's phrase; a code the shared table has none for (the service sends none such)
// still gets one.
const char* statusLinePhrase(int status) {
  const std::string_view phrase = cli::reasonPhrase(status);
  if (!phrase.empty()) return phrase.data();
  return status >= 500 ? "Internal Server Error" : "Bad Request";
}

std::string_view headerValue(const h2o_req_t* req, const h2o_token_t* token, bool* present) {
  const ssize_t i = h2o_find_header(&req->headers, token, -1);
  if (present) *present = i >= 0;
  return i >= 0 ? view(req->headers.entries[i].value) : std::string_view();
}

// The request line and header fields, counted as on an HTTP/1.1 wire.
std::size_t headBytes(const h2o_req_t* req) {
  std::size_t n = req->input.method.len + req->input.path.len + 12;
  for (std::size_t i = 0; i < req->headers.size; ++i) {
    n += req->headers.entries[i].name->len + req->headers.entries[i].value.len + 4;
  }
  return n;
}

int onRequest(h2o_handler_t* self, h2o_req_t* req) {
  return reinterpret_cast<requestHandler*>(self)->server->serve(req);
}

void onSetupOstream(h2o_filter_t* self, h2o_req_t* req, h2o_ostream_t** slot) {
  reinterpret_cast<errorRewriter*>(self)->server->rewriteError(req, slot);
}

void sendReplacedBody(h2o_ostream_t* self, h2o_req_t* req, h2o_iovec_t*, std::size_t,
                      h2o_send_state_t state) {
  auto* r = reinterpret_cast<replacedBody*>(self);
  if (h2o_send_state_is_in_progress(state) || r->head) {
    h2o_ostream_send_next(self, req, nullptr, 0, state);
  } else {
    h2o_ostream_send_next(self, req, &r->body, 1, state);
  }
}

h2o_iovec_t poolCopy(h2o_req_t* req, std::string_view text) {
  return h2o_strdup(&req->pool, text.data(), text.size());
}

void addHeader(h2o_req_t* req, const h2o_token_t* token, std::string_view value) {
  const h2o_iovec_t v = poolCopy(req, value);
  h2o_add_header(&req->pool, &req->res.headers, token, nullptr, v.base, v.len);
}

void addHeader(h2o_req_t* req, std::string_view name, std::string_view value) {
  const h2o_iovec_t n = poolCopy(req, name);
  const h2o_iovec_t v = poolCopy(req, value);
  h2o_add_header_by_str(&req->pool, &req->res.headers, n.base, n.len, 1, nullptr, v.base, v.len);
}

void setHeaders(h2o_req_t* req, const httpResponse& r) {
  req->res.status = r.status;
  req->res.reason = statusLinePhrase(r.status);
  addHeader(req, H2O_TOKEN_CONTENT_TYPE, r.contentType);
  if (r.gzipped) addHeader(req, H2O_TOKEN_CONTENT_ENCODING, "gzip");
  addHeader(req, H2O_TOKEN_VARY, "Accept-Encoding");
  addHeader(req, "x-request-id", r.requestID);
  if (!r.allow.empty()) addHeader(req, "allow", r.allow);
  if (!r.wwwAuthenticate.empty()) addHeader(req, H2O_TOKEN_WWW_AUTHENTICATE, r.wwwAuthenticate);
  if (!r.dataBuilt.empty()) addHeader(req, kDataBuiltHeader, r.dataBuilt);
  if (r.retryAfter > 0) addHeader(req, "retry-after", std::to_string(r.retryAfter));
  if (!r.rateLimitPolicy.empty()) {
    addHeader(req, "ratelimit-policy", r.rateLimitPolicy);
    addHeader(req, "ratelimit", r.rateLimit);
  }
  if (!r.dataSource.empty()) addHeader(req, "x-data-source", r.dataSource);
  req->res.content_length = r.body.size();
}

}  // namespace

void httpService::impl::configure() {
  h2o_config_init(&config);
  config.server_name = h2o_iovec_init(H2O_STRLIT("orvale-server"));
  config.max_request_entity_size = settings.maxBody;
  // The watchdog enforces the finer limits; h2o's own timers are a backstop behind it.
  const auto millis = [](cli::duration d) { return static_cast<std::uint64_t>(d / 1'000'000); };
  config.http1.req_timeout = millis(settings.headerTimeout + settings.idleTimeout);
  config.http2.idle_timeout = millis(settings.idleTimeout);
  config.handshake_timeout = millis(settings.headerTimeout);
  // Cleartext upgrades to h2c are not offered; HTTP/2 comes by ALPN over TLS.
  config.http1.upgrade_to_http2 = 0;
  h2o_hostconf_t* host =
      h2o_config_register_host(&config, h2o_iovec_init(H2O_STRLIT("default")), 65535);
  h2o_pathconf_t* path = h2o_config_register_path(host, "/", 0);
  auto* handler =
      reinterpret_cast<requestHandler*>(h2o_create_handler(path, sizeof(requestHandler)));
  handler->super.on_req = onRequest;
  handler->server = this;
  // Answers that h2o makes itself (a body over the limit, a broken chunked encoding) get the
  // service's error envelope too; they are bound to the fallback path or to ours.
  for (h2o_pathconf_t* conf : {path, &host->fallback_path}) {
    auto* f = reinterpret_cast<errorRewriter*>(h2o_create_filter(conf, sizeof(errorRewriter)));
    f->super.on_setup_ostream = onSetupOstream;
    f->server = this;
  }
}

// Told by the listener the connection came in on: the operations address may share its port
// with a main one (a public address and loopback, both on 8080).
bool httpService::impl::fromMetricsListener(h2o_req_t* req) const {
  if (!settings.metricsListen) return false;
  const connection* c = connectionOf(socketOf(req));
  return c != nullptr && c->operationsOnly;
}

h2o_socket_t* socketOf(h2o_req_t* req) {
  const auto get = req->conn->callbacks->get_socket;
  return get != nullptr ? get(req->conn) : nullptr;
}

namespace {

// Whether the watchdog has closed the request's connection: a request that crossed the close
// on the wire was read from what the kernel still held, but no answer can reach its sender.
bool crossedClose(h2o_req_t* req) {
  const h2o_socket_t* sock = socketOf(req);
  return sock != nullptr && sock->on_close.cb == onClose &&
         static_cast<const connection*>(sock->on_close.data)->shut;
}

// Whether an HTTP/1 head is in doubt: its body's length given two ways (two different
// Content-Length values, a Content-Length beside a Transfer-Encoding, Transfer-Encoding more
// than once), or two Host fields. h2o picks one of each and hands the service none of these
// fields, so the head is read again where it still lies: at the start of the connection's
// input, which h2o empties of a request only once it is answered.
bool ambiguousHead(h2o_req_t* req) {
  if (req->version >= 0x200) return false;
  const h2o_socket_t* sock = socketOf(req);
  if (sock == nullptr) return false;
  std::string_view head = bufferedInput(sock);
  head = head.substr(0, std::min(head.find("\r\n\r\n"), head.find("\n\n")));
  if (!head.starts_with(view(req->input.method))) return false;
  std::optional<std::string_view> length;
  bool lengths = false, differ = false;
  int transfers = 0, hosts = 0;
  for (std::size_t at = head.find('\n'); at != std::string_view::npos;) {
    const std::size_t next = head.find('\n', at + 1);
    std::string_view line =
        head.substr(at + 1, next == std::string_view::npos ? head.npos : next - at - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = cli::trim(line.substr(0, colon));
    const std::string_view value = cli::trim(line.substr(colon + 1));
    if (cli::asciiEqualFold(name, "transfer-encoding")) ++transfers;
    if (cli::asciiEqualFold(name, "host")) ++hosts;
    if (!cli::asciiEqualFold(name, "content-length")) continue;
    differ = differ || (length && *length != value);
    length = value;
    lengths = true;
  }
  return differ || (lengths && transfers > 0) || transfers > 1 || hosts > 1;
}

// Whether a request names its credentials more than once: which one counts would depend on who
// reads it (a proxy may add its own, or keep the last).
bool repeatedAuthorization(const h2o_req_t* req) {
  const ssize_t first = h2o_find_header(&req->headers, H2O_TOKEN_AUTHORIZATION, -1);
  return first >= 0 && h2o_find_header(&req->headers, H2O_TOKEN_AUTHORIZATION, first) >= 0;
}

}  // namespace

namespace {

// Kept in a request's memory: counts the request out of its connection when h2o frees it,
// whether or not the connection is still there.
struct requestMark {
  std::shared_ptr<std::size_t> in;
};

void onRequestFreed(void* p) {
  auto* mark = static_cast<requestMark*>(p);
  --*mark->in;
  mark->~requestMark();
}

}  // namespace

void httpService::impl::requestIn(h2o_req_t* req, steady::time_point now) {
  connection* c = connectionOf(socketOf(req));
  if (c == nullptr) return;
  // The connection's last activity is the request itself, to the moment: which connection has
  // been idle longest decides which one makes room at the cap.
  readSinceLastLook(c->sock);
  c->lastActivity = now;
  // Whatever the watchdog saw arriving so far has arrived.
  c->pendingSince.reset();
  ++*c->requestsIn;
  void* at = h2o_mem_alloc_shared(&req->pool, sizeof(requestMark), onRequestFreed);
  new (at) requestMark{c->requestsIn};
}

int httpService::impl::serve(h2o_req_t* req) {
  const auto started = steady::now();
  requestIn(req, started);
  // Neither served, charged nor logged: as far as anyone can tell, it never arrived.
  if (crossedClose(req)) return refuse(req, 503, false);
  // The connection's resets count against its budget from its first request on, whether that
  // request is answered at once, waits for the quota store or is refused.
  guardResets(req);
  // HTTP/1.1 asks for one Host field in every request; where a request ends is in doubt when its
  // body's length is given two ways, and then nothing after it on the connection is read.
  // (h2o puts its host entry's own name in place of a missing one.)
  // A client that holds its answers back by flow control gets no new ones built past its
  // connection's share or its address's, a refusal's included: the stream is refused
  // (REFUSED_STREAM, which a client may retry) before anything is charged. An answer would not
  // do: it would wait for the window too, and keep the stream and its request in memory. A
  // lookup that waits for its quota store is checked again when the store answers
  // (answerLookup).
  if (overShare(req)) {
    refuseUnsent(req, handler.failureForStatus(503), {});
    return 0;
  }
  if (http11WithoutHost(req) || ambiguousHead(req) || repeatedAuthorization(req)) {
    return refuse(req, 400, true);
  }
  httpRequest in;
  in.method = view(req->method);
  in.target = view(req->path);
  in.authorization = headerValue(req, H2O_TOKEN_AUTHORIZATION, &in.hasAuthorization);
  in.acceptEncoding = headerValue(req, H2O_TOKEN_ACCEPT_ENCODING, nullptr);
  if (req->entity.base != nullptr) in.body = view(req->entity);
  in.headBytes = headBytes(req);
  const bool metricsOnly = fromMetricsListener(req);
  in.operations = metricsOnly || !settings.metricsListen;
  in.api = !metricsOnly;
  handlerStep step = handler.begin(in);
  if (auto* p = std::get_if<pendingLookup>(&step)) {
    // The loop goes on serving others while the quota store works.
    loopOf(req).resumer->wait(req, std::move(*p), started);
    return 0;
  }
  sendAnswer(req, std::get<httpResponse>(step), started);
  return 0;
}

void httpService::impl::sendAnswer(h2o_req_t* req, const httpResponse& r,
                                   steady::time_point started) {
  if (draining) req->http1_is_persistent = 0;
  setHeaders(req, r);
  if (req->version >= 0x200) {
    logWhenStreamEnds(req, r, steady::now() - started);
  } else {
    // Counted and logged before it leaves, so that whoever has the answer finds it in the
    // metrics.
    logRequest(req, r, steady::now() - started);
  }
  h2o_send_inline(req, r.body.data(), r.body.size());
}

bool httpService::impl::overShare(h2o_req_t* req) {
  const connection* c = connectionOf(socketOf(req));
  if (req->version < 0x200 || c == nullptr) return false;
  if (c->unsent >= settings.maxUnsent) return true;
  // A client that reads keeps a window open, and its answers leave as soon as they are built,
  // however many it asks for at once.
  if (c->held >= kConnectionStreams && http2SendWindow(req) < kOpenWindow) return true;
  const heldAnswers client = shares.of(clientOf(req));
  return client.streams >= kClientStreams ||
         client.bytes >= std::max(kClientUnsent, settings.maxUnsent);
}

namespace {

// What a connection holds for each byte it has had delivered: a window-0 connection that never
// read holds everything for nothing.
double weight(const connection& c) {
  constexpr double kStreamBytes = 6 * 1024;  // what a held stream costs besides its answer
  return (static_cast<double>(c.unsent) + kStreamBytes * static_cast<double>(c.held)) /
         (1.0 + static_cast<double>(c.delivered));
}

}  // namespace

void httpService::impl::shedHeaviest(loopThread& loop) {
  const auto now = steady::now();
  if (now - loop.lastShed < kShedEvery) return;
  loop.lastShed = now;
  std::vector<connection*> holding;
  std::size_t streams = 0, bytes = 0;
  for (connection& c : loop.connections) {
    if (c.shut || c.held == 0) continue;
    holding.push_back(&c);
    streams += c.held;
    bytes += c.unsent;
  }
  // Connections are spread evenly over the loops, so each keeps its part of the bound.
  const double part = kShedTarget / static_cast<double>(loops.size());
  const auto streamTarget = static_cast<std::size_t>(kTotalStreams * part);
  const auto byteTarget = static_cast<std::size_t>(kUnsentTotal * part);
  std::sort(holding.begin(), holding.end(),
            [](const connection* a, const connection* b) { return weight(*a) > weight(*b); });
  for (connection* c : holding) {
    if (streams <= streamTarget && bytes <= byteTarget) break;
    // As the watchdog does: h2o sees the end of the stream and closes the connection through
    // its own path, freeing what it held.
    shutdown(h2o_socket_get_fd(c->sock), SHUT_RDWR);
    c->shut = true;
    streams -= c->held;
    bytes -= c->unsent;
    metrics.connectionShed();
  }
}

void httpService::impl::returnFreedMemory() {
  const std::int64_t load = metrics.openConnections() + metrics.unsentStreams();
  std::int64_t peak = trimPeak.load();
  while (load > peak && !trimPeak.compare_exchange_weak(peak, load)) {
  }
  if (peak - load < kTrimAfter) return;
  const steady::rep now = steady::now().time_since_epoch().count();
  steady::rep last = lastTrim.load();
  if (now - last < steady::duration(kTrimEvery).count()) return;
  // One loop asks; the work is done on a thread of its own.
  if (!lastTrim.compare_exchange_strong(last, now)) return;
  trimPeak = load;
  freed.handBack();
}

void httpService::impl::refuseUnsent(h2o_req_t* req, httpResponse r, steady::duration took) {
  metrics.unsentRefused();
  r.body.clear();
  r.problem = "refused stream: answers waiting for window over the limit";
  logRequest(req, r, took);
  refuseStream(req);
}

void httpService::impl::answerLookup(h2o_req_t* req, const pendingLookup& p, quotaResult quota,
                                     steady::time_point started) {
  // Every stream that arrived while the connection's earlier lookups were still with the store
  // passed the check on arrival, as nothing had been built yet; a client that keeps its window
  // shut would have all of their answers built at once. So the bounds are checked again before
  // this answer is built, and a stream past them is refused now, with what the store charged
  // for it given back: nothing refused is charged.
  if (overShare(req)) {
    if (quota && !p.call.peek && p.call.addresses > 0) handler.refund(p);
    httpResponse r = handler.failureForStatus(503);
    r.route = "lookup";
    r.keyName = p.keyName;
    r.addresses = p.call.addresses;
    refuseUnsent(req, std::move(r), steady::now() - started);
    return;
  }
  sendAnswer(req, handler.finish(p, std::move(quota)), started);
}

void httpService::impl::lookupAbandoned(h2o_req_t* req, const pendingLookup& p,
                                        steady::time_point started) {
  httpResponse r;
  r.status = 499;
  r.route = "lookup";
  r.addresses = p.call.addresses;
  r.keyName = p.keyName;
  const bool reset = req->version >= 0x200 && http2ConnectionOpen(req);
  r.problem = reset ? "client reset" : "connection closed";
  if (reset) metrics.streamReset();
  logRequest(req, r, steady::now() - started);
}

int httpService::impl::refuse(h2o_req_t* req, int status, bool logged) {
  req->http1_is_persistent = 0;
  const httpResponse r = handler.failureForStatus(status);
  setHeaders(req, r);
  // Over HTTP/2 a refusal waits for the window like any answer, and counts as one.
  if (logged && req->version >= 0x200) {
    logWhenStreamEnds(req, r, {});
  } else if (logged) {
    logRequest(req, r, {});
  }
  h2o_send_inline(req, r.body.data(), r.body.size());
  return 0;
}

void httpService::impl::rewriteError(h2o_req_t* req, h2o_ostream_t** slot) {
  const bool ours = h2o_find_header_by_str(&req->res.headers, H2O_STRLIT("x-request-id"), -1) >= 0;
  if (req->res.status >= 400 && !ours) {
    const httpResponse r = handler.failureForStatus(req->res.status);
    req->res.headers = h2o_headers_t{};
    setHeaders(req, r);
    auto* swap = reinterpret_cast<replacedBody*>(h2o_add_ostream(req, sizeof(replacedBody), slot));
    swap->super.do_send = sendReplacedBody;
    swap->body = poolCopy(req, r.body);
    swap->head = view(req->input.method) == "HEAD";
    slot = &swap->super.next;
    if (req->version >= 0x200) {
      logWhenStreamEnds(req, r, {});
    } else {
      logRequest(req, r, {});
    }
  }
  h2o_setup_next_ostream(req, slot);
}

}  // namespace orvale::server
