#include "server/http.h"

#define H2O_USE_LIBUV 0
#include <arpa/inet.h>
#include <fcntl.h>
#include <h2o.h>
#include <h2o/http1.h>
#include <h2o/http2.h>
#include <h2o/http2_internal.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "server/h2_guard.h"
#include "server/resume.h"

namespace orvale::server {
namespace {

using steady = std::chrono::steady_clock;

// How often each loop's watchdog looks at its connections, and how long a loop waits for events
// before it looks at the flags that drain() and stop() set.
constexpr std::uint64_t kSweepMillis = 250;
constexpr std::int32_t kFlagPollMillis = 100;
// The longest request path a log line holds.
constexpr std::size_t kLoggedPathBytes = 1024;
// How many request bodies' worth of unfinished HTTP/2 requests one connection may hold.
constexpr std::size_t kUnfinishedBodies = 4;
// Up to this many connections are accepted per readiness event, so that one busy listener
// cannot starve the connections already open.
constexpr int kAcceptBurst = 16;

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

std::string_view view(h2o_iovec_t v) { return {v.base, v.len}; }

std::string_view headerValue(const h2o_req_t* req, const h2o_token_t* token, bool* present) {
  const ssize_t i = h2o_find_header(&req->headers, token, -1);
  if (present) *present = i >= 0;
  return i >= 0 ? view(req->headers.entries[i].value) : std::string_view();
}

std::string addressText(const sockaddr* sa) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  const socklen_t len = sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port
                                   : std::string(host) + ":" + port;
}

int portOf(const sockaddr* sa) {
  return ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
}

std::string_view protocolOf(const h2o_req_t* req) {
  if (req->version >= 0x200) return "HTTP/2";
  return req->version == 0x100 ? "HTTP/1.0" : "HTTP/1.1";
}

// The request line and header fields, counted as on an HTTP/1.1 wire.
std::size_t headBytes(const h2o_req_t* req) {
  std::size_t n = req->input.method.len + req->input.path.len + 12;
  for (std::size_t i = 0; i < req->headers.size; ++i) {
    n += req->headers.entries[i].name->len + req->headers.entries[i].value.len + 4;
  }
  return n;
}

std::string sslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

using sslContext = std::shared_ptr<SSL_CTX>;

std::expected<sslContext, Error> loadTLS(const std::string& cert, const std::string& key) {
  sslContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(Error("无法创建 TLS 上下文: " + sslErrorText()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return std::unexpected(Error("无法加载 TLS 证书 " + cert + ": " + sslErrorText()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(Error("无法加载 TLS 私钥 " + key + ": " + sslErrorText()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(Error("TLS 私钥与证书不匹配: " + key));
  }
  h2o_ssl_register_alpn_protocols(ctx.get(), h2o_http2_alpn_protocols);
  return ctx;
}

struct listener {
  listenAddress where;
  int fd = -1;
  int port = 0;
  bool operationsOnly = false;
  bool tls = false;
};

std::expected<int, Error> bindListener(const listenAddress& where, int backlog) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected(
        Error("无法监听 " + where.host + " 端口 " + std::to_string(where.port) + "：" + why));
  };
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  if (const int rc = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(std::string("地址无效（") + gai_strerror(rc) + "）");
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; it does
  // not let two servers listen on one address (SO_REUSEPORT would, and is left off).
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    const int err = errno;
    close(fd);
    if (err == EADDRINUSE) return fail("地址已被占用（是否已有另一个 orvale-server 在运行？）");
    return fail(std::strerror(err));
  }
  if (listen(fd, backlog) != 0) {
    const int err = errno;
    close(fd);
    return fail(std::strerror(err));
  }
  return fd;
}

}  // namespace

struct connection;
struct loopThread;

// The watchdog's timer entry, first in a standard-layout struct so the callback can find its loop.
struct sweepTimer {
  h2o_timeout_entry_t entry{};
  loopThread* loop = nullptr;
};

// The receiver of connections that other loops accepted for this one, first in a
// standard-layout struct so the callback can find its loop.
struct handoffReceiver {
  h2o_multithread_receiver_t receiver{};
  loopThread* loop = nullptr;
};

// A connection accepted by one loop and given to another to serve.
struct handoff {
  h2o_multithread_message_t message{};  // first: the receiver gets a list of these
  h2o_socket_export_t socket{};
  std::size_t listener = 0;
};

// One event-loop thread with its h2o context and the connections it serves.
struct loopThread {
  httpService::impl* server = nullptr;
  h2o_evloop_t* evloop = nullptr;
  h2o_context_t ctx{};
  std::vector<h2o_socket_t*> listenSockets;
  std::vector<h2o_accept_ctx_t> acceptContexts;
  std::list<connection> connections;
  h2o_timeout_t sweepTimeout{};
  sweepTimer sweep;
  handoffReceiver handoffs;
  std::unique_ptr<lookupResumer> resumer;  // lookups waiting for the quota store
  std::size_t index = 0;                   // its place in the server's loops and in the metrics
  bool drained = false;
  steady::time_point drainBegan;
  std::thread thread;
};

struct connection {
  loopThread* owner = nullptr;
  h2o_socket_t* sock = nullptr;
  std::list<connection>::iterator self;
  steady::time_point lastActivity;
  std::optional<steady::time_point> pendingSince;
  bool shut = false;
  resetBudget resets;  // HTTP/2 only
  // HTTP/2 answer bytes built and not yet wholly sent, and when an answer last finished (or
  // the first began to wait).
  std::size_t unsent = 0;
  steady::time_point unsentMoved;
};

struct errorRewriter {
  h2o_filter_t super;
  httpService::impl* server;
};

struct replacedBody {
  h2o_ostream_t super;
  h2o_iovec_t body;
  bool head;
};

struct requestHandler {
  h2o_handler_t super;
  httpService::impl* server;
};

struct httpService::impl {
  httpSettings settings;
  serviceHandler& handler;
  metricsRegistry& metrics;
  logWriter& log;
  h2o_globalconf_t config{};
  std::vector<listener> listeners;
  std::atomic<sslContext> tls;
  std::vector<std::unique_ptr<loopThread>> loops;
  std::atomic<bool> draining{false};
  std::atomic<bool> stopping{false};
  bool started = false;
  // Closed when the server drains or stops, so that no loop is handed a connection while it
  // shuts down.
  std::mutex handoffMutex;
  bool handoffsOpen = true;

  impl(httpSettings s, serviceHandler& h, metricsRegistry& m, logWriter& l)
      : settings(std::move(s)), handler(h), metrics(m), log(l) {}

  void configure();
  Status openLoop(loopThread& loop);
  void runLoop(loopThread& loop);
  void beginDrain(loopThread& loop);
  void closeEverything(loopThread& loop);
  void sweep(loopThread& loop);
  void accept(loopThread& loop, std::size_t listenerIndex, h2o_socket_t* listenSock);
  loopThread& quietestLoop(loopThread& own);
  // Gives an accepted connection to `target`; false once the loops are shutting down.
  bool handOver(loopThread& target, std::size_t listenerIndex, h2o_socket_t* sock);
  void closeHandoffs();
  void serveAccepted(loopThread& loop, std::size_t listenerIndex, h2o_socket_t* sock);
  void receiveHandoffs(loopThread& loop, h2o_linklist_t* messages);
  int serve(h2o_req_t* req);
  void sendAnswer(h2o_req_t* req, const httpResponse& r, steady::time_point started);
  void lookupAbandoned(h2o_req_t* req, const pendingLookup& p, steady::time_point started);
  void answerLookup(h2o_req_t* req, const pendingLookup& p, quotaResult quota,
                    steady::time_point started);
  loopThread& loopOf(h2o_req_t* req);
  // Answers `status` with the service's envelope without serving the request, and closes the
  // connection after it.
  int refuse(h2o_req_t* req, int status, bool logged);
  void rewriteError(h2o_req_t* req, h2o_ostream_t** slot);
  bool fromMetricsListener(h2o_req_t* req) const;
  void logRequest(h2o_req_t* req, const httpResponse& r, steady::duration took);
  // Logs and counts an HTTP/2 request when its stream ends: as answered once its answer went
  // to the connection, as 499 if the client reset the stream first.
  void logWhenStreamEnds(h2o_req_t* req, const httpResponse& r, steady::duration took);
};

namespace {

void onClose(void* data) {
  auto* c = static_cast<connection*>(data);
  loopThread* loop = c->owner;
  if (c->resets.spent) loop->server->metrics.resetBudgetSpent();
  loop->server->metrics.connectionClosed();
  loop->server->metrics.loopConnectionsChanged(loop->index, -1);
  loop->connections.erase(c->self);
}

void onHandoff(h2o_multithread_receiver_t* receiver, h2o_linklist_t* messages) {
  loopThread* loop = reinterpret_cast<handoffReceiver*>(receiver)->loop;
  loop->server->receiveHandoffs(*loop, messages);
}

void onAccept(h2o_socket_t* listenSock, const char* err) {
  if (err != nullptr) return;
  auto* loop = static_cast<loopThread*>(listenSock->data);
  for (std::size_t i = 0; i < loop->listenSockets.size(); ++i) {
    if (loop->listenSockets[i] == listenSock) {
      loop->server->accept(*loop, i, listenSock);
      return;
    }
  }
}

void onSweep(h2o_timeout_entry_t* entry) {
  loopThread* loop = reinterpret_cast<sweepTimer*>(entry)->loop;
  loop->server->sweep(*loop);
  h2o_timeout_link(loop->evloop, &loop->sweepTimeout, &loop->sweep.entry);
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
  req->res.reason = reasonPhrase(r.status);
  addHeader(req, H2O_TOKEN_CONTENT_TYPE, r.contentType);
  if (r.gzipped) addHeader(req, H2O_TOKEN_CONTENT_ENCODING, "gzip");
  addHeader(req, H2O_TOKEN_VARY, "Accept-Encoding");
  addHeader(req, "x-request-id", r.requestID);
  if (!r.allow.empty()) addHeader(req, "allow", r.allow);
  if (r.retryAfter > 0) addHeader(req, "retry-after", std::to_string(r.retryAfter));
  req->res.content_length = r.body.size();
}

// The HTTP/2 connections of a loop by socket; only connections h2o has taken on as HTTP/2 are
// in its list.
std::unordered_map<h2o_socket_t*, h2o_http2_conn_t*> http2Connections(h2o_context_t& ctx) {
  std::unordered_map<h2o_socket_t*, h2o_http2_conn_t*> found;
  for (h2o_linklist_t* n = ctx.http2._conns.next; n != &ctx.http2._conns; n = n->next) {
    auto* conn = H2O_STRUCT_FROM_MEMBER(h2o_http2_conn_t, _conns, n);
    found.emplace(conn->sock, conn);
  }
  return found;
}

// What a connection has in flight, as the watchdog judges it.
struct flight {
  bool input = false;                          // bytes of an unfinished request are buffered
  std::chrono::nanoseconds oldestRequest{-1};  // age of the oldest HTTP/2 request still arriving
  bool answering = false;                      // an answer is still being sent
  std::size_t buffered = 0;                    // bytes of HTTP/2 request bodies still arriving
};

flight inFlight(h2o_socket_t* sock, h2o_http2_conn_t* h2, std::chrono::microseconds wallNow) {
  flight f;
  // Bytes in the input buffer are a request (or its body) that has begun to arrive and is not
  // complete yet. HTTP/2 takes whole frames out of the buffer, so its requests are looked at
  // stream by stream.
  f.input = sock->input != nullptr && sock->input->size > 0;
  f.answering = h2o_socket_is_writing(sock);
  if (h2 == nullptr) return f;
  f.answering = f.answering || h2->num_streams.pull.half_closed > 0;
  h2o_http2_stream_t* stream = nullptr;
  kh_foreach_value(h2->streams, stream, {
    if (stream->state == H2O_HTTP2_STREAM_STATE_RECV_HEADERS ||
        stream->state == H2O_HTTP2_STREAM_STATE_RECV_BODY) {
      const timeval& began = stream->req.timestamps.request_begin_at;
      const auto age =
          wallNow - (std::chrono::seconds(began.tv_sec) + std::chrono::microseconds(began.tv_usec));
      f.oldestRequest = std::max<std::chrono::nanoseconds>(f.oldestRequest, age);
      if (stream->_req_body != nullptr) f.buffered += stream->_req_body->size;
    }
  });
  return f;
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

Status httpService::impl::openLoop(loopThread& loop) {
  loop.server = this;
  loop.evloop = h2o_evloop_create();
  h2o_context_init(&loop.ctx, loop.evloop, &config);
  loop.handoffs.loop = &loop;
  h2o_multithread_register_receiver(loop.ctx.queue, &loop.handoffs.receiver, onHandoff);
  loop.resumer = std::make_unique<lookupResumer>(
      handler,
      [this](h2o_req_t* req, const pendingLookup& p, quotaResult quota,
             steady::time_point started) { answerLookup(req, p, std::move(quota), started); },
      [this](h2o_req_t* req, const pendingLookup& p, steady::time_point started) {
        lookupAbandoned(req, p, started);
      });
  loop.resumer->open(loop.ctx);
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    // Every loop watches its own descriptor of each listening socket; the kernel hands each new
    // connection to one of them.
    const int fd = fcntl(listeners[i].fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error(std::string("dup: ") + std::strerror(errno)));
    h2o_socket_t* sock = h2o_evloop_socket_create(loop.evloop, fd, H2O_SOCKET_FLAG_DONT_READ);
    sock->data = &loop;
    loop.listenSockets.push_back(sock);
    h2o_accept_ctx_t accept{};
    accept.ctx = &loop.ctx;
    accept.hosts = config.hosts;
    loop.acceptContexts.push_back(accept);
  }
  h2o_timeout_init(loop.evloop, &loop.sweepTimeout, kSweepMillis);
  loop.sweep.entry.cb = onSweep;
  loop.sweep.loop = &loop;
  h2o_timeout_link(loop.evloop, &loop.sweepTimeout, &loop.sweep.entry);
  return {};
}

void httpService::impl::runLoop(loopThread& loop) {
  for (h2o_socket_t* sock : loop.listenSockets) h2o_socket_read_start(sock, onAccept);
  while (!stopping) {
    if (draining && !loop.drained) beginDrain(loop);
    h2o_evloop_run(loop.evloop, kFlagPollMillis);
  }
  closeEverything(loop);
}

void httpService::impl::beginDrain(loopThread& loop) {
  loop.drained = true;
  loop.drainBegan = steady::now();
  for (h2o_socket_t* sock : loop.listenSockets) {
    h2o_socket_read_stop(sock);
    h2o_socket_close(sock);
  }
  loop.listenSockets.clear();
  // HTTP/2 peers get GOAWAY; connections are closed by the watchdog once they have nothing in
  // flight, and HTTP/1.1 answers from now on say "Connection: close".
  h2o_context_request_shutdown(&loop.ctx);
  sweep(loop);
}

void httpService::impl::closeEverything(loopThread& loop) {
  if (!loop.drained) beginDrain(loop);
  for (connection& c : loop.connections) {
    if (!c.shut) shutdown(h2o_socket_get_fd(c.sock), SHUT_RDWR);
    c.shut = true;
  }
  // Let h2o see the closed sockets and free what belongs to them.
  for (int i = 0; i < 50 && !loop.connections.empty(); ++i) h2o_evloop_run(loop.evloop, 20);
  h2o_timeout_unlink(&loop.sweep.entry);
  // Left linked by the HTTP/2 graceful shutdown that drain() began.
  if (h2o_timeout_is_linked(&loop.ctx.http2._graceful_shutdown_timeout)) {
    h2o_timeout_unlink(&loop.ctx.http2._graceful_shutdown_timeout);
  }
  if (loop.connections.empty()) {
    // No loop hands over connections any more (stop() closed that); close what was still on
    // its way here.
    h2o_evloop_run(loop.evloop, 0);
    receiveHandoffs(loop, &loop.handoffs.receiver._messages);
    h2o_multithread_unregister_receiver(loop.ctx.queue, &loop.handoffs.receiver);
    loop.resumer->close();
    h2o_timeout_dispose(loop.evloop, &loop.sweepTimeout);
    h2o_context_dispose(&loop.ctx);
    h2o_evloop_destroy(loop.evloop);
  }
}

void httpService::impl::sweep(loopThread& loop) {
  const auto now = steady::now();
  const auto headerLimit = std::chrono::nanoseconds(settings.headerTimeout);
  const auto idleLimit = std::chrono::nanoseconds(settings.idleTimeout);
  const std::unordered_map<h2o_socket_t*, h2o_http2_conn_t*> http2 = http2Connections(loop.ctx);
  // h2o stamps HTTP/2 requests with the wall clock.
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const auto wallNow = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  for (connection& c : loop.connections) {
    if (c.shut) continue;
    // h2o sets bytes_read to what each read brought; clearing it marks the reads since.
    if (c.sock->bytes_read != 0) {
      c.sock->bytes_read = 0;
      c.lastActivity = now;
    }
    const auto h2 = http2.find(c.sock);
    const flight f = inFlight(c.sock, h2 == http2.end() ? nullptr : h2->second, wallNow);
    if (f.input && !c.pendingSince) c.pendingSince = now;
    if (!f.input) c.pendingSince.reset();
    // HTTP/2 multiplexes requests: their unfinished bodies together may hold a few bodies'
    // worth of memory, not a hundred.
    // Answers held back by a window that stays closed for the idle limit are given up, however
    // busy the client keeps the connection otherwise (PINGs, SETTINGS).
    const bool tooSlow = (c.pendingSince && now - *c.pendingSince > headerLimit) ||
                         f.oldestRequest > headerLimit ||
                         f.buffered > kUnfinishedBodies * settings.maxBody ||
                         (c.unsent > 0 && now - c.unsentMoved > idleLimit);
    // Draining, an idle HTTP/2 connection is left a second for its GOAWAY and any request
    // that crossed it. An idle HTTP/1.1 one stays until the drain ends: a client (a balancer's
    // pool) may be sending on it at this moment, and would lose that request; its next answer
    // says "Connection: close" instead.
    const bool drainNow =
        loop.drained && h2 != http2.end() && now - loop.drainBegan >= std::chrono::seconds(1);
    // A client that neither sends nor takes its answer for the idle limit is let go, answer or
    // not; a draining server waits for answers until its drain time is up.
    const bool quiet = !f.input && f.oldestRequest.count() < 0;
    const bool idleTooLong =
        quiet && ((drainNow && !f.answering) || now - c.lastActivity > idleLimit);
    if (tooSlow || idleTooLong) {
      // Shutting the socket down makes h2o see the end of the stream and close the connection
      // through its own path, wherever in a request it was.
      shutdown(h2o_socket_get_fd(c.sock), SHUT_RDWR);
      c.shut = true;
      metrics.connectionTimedOut();
    }
  }
}

void httpService::impl::accept(loopThread& loop, std::size_t index, h2o_socket_t* listenSock) {
  for (int n = 0; n < kAcceptBurst; ++n) {
    h2o_socket_t* sock = h2o_evloop_socket_accept(listenSock);
    if (sock == nullptr) return;
    const std::size_t cap =
        settings.maxConnections + (listeners[index].operationsOnly ? kOperationsConnections : 0);
    if (metrics.openConnections() >= static_cast<std::int64_t>(cap)) {
      // Past the cap a connection is turned away at once rather than queued: a plain one with a
      // 503 it can read, a TLS one by closing it.
      if (!listeners[index].tls) {
        static constexpr std::string_view busy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 5\r\nRetry-After: 1\r\nConnection: close\r\n\r\nbusy\n";
        (void)::send(h2o_socket_get_fd(sock), busy.data(), busy.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      metrics.connectionRefused();
      h2o_socket_close(sock);
      continue;
    }
    metrics.connectionOpened();
    // The kernel hands a burst of new connections to whichever loop wakes first; each goes to
    // the loop with the fewest instead, so that every core gets its share of the work.
    loopThread& target = quietestLoop(loop);
    if (&target != &loop && handOver(target, index, sock)) continue;
    metrics.loopConnectionsChanged(loop.index, 1);
    serveAccepted(loop, index, sock);
  }
}

bool httpService::impl::handOver(loopThread& target, std::size_t index, h2o_socket_t* sock) {
  std::lock_guard<std::mutex> hold(handoffMutex);
  if (!handoffsOpen) return false;
  metrics.loopConnectionsChanged(target.index, 1);
  auto* given = new handoff{};
  given->listener = index;
  h2o_socket_export(sock, &given->socket);  // closes `sock`, keeps its descriptor open
  h2o_multithread_send_message(&target.handoffs.receiver, &given->message);
  return true;
}

void httpService::impl::closeHandoffs() {
  std::lock_guard<std::mutex> hold(handoffMutex);
  handoffsOpen = false;
}

loopThread& httpService::impl::quietestLoop(loopThread& own) {
  loopThread* best = &own;
  for (const auto& l : loops) {
    if (metrics.loopConnections(l->index) < metrics.loopConnections(best->index)) best = l.get();
  }
  return *best;
}

void httpService::impl::receiveHandoffs(loopThread& loop, h2o_linklist_t* messages) {
  while (!h2o_linklist_is_empty(messages)) {
    auto* given = reinterpret_cast<handoff*>(messages->next);
    h2o_linklist_unlink(&given->message.link);
    if (loop.drained) {
      // Arrived after this loop stopped taking connections: close it as a refusal would.
      h2o_socket_dispose_export(&given->socket);
      metrics.loopConnectionsChanged(loop.index, -1);
      metrics.connectionClosed();
    } else {
      serveAccepted(loop, given->listener, h2o_socket_import(loop.evloop, &given->socket));
    }
    delete given;
  }
}

void httpService::impl::serveAccepted(loopThread& loop, std::size_t index, h2o_socket_t* sock) {
  loop.connections.emplace_back();
  connection& c = loop.connections.back();
  c.owner = &loop;
  c.sock = sock;
  c.self = std::prev(loop.connections.end());
  c.lastActivity = steady::now();
  sock->on_close.cb = onClose;
  sock->on_close.data = &c;
  h2o_accept_ctx_t& accept = loop.acceptContexts[index];
  // The context in use when the connection began stays with it (OpenSSL counts references),
  // so a reload never pulls a certificate from under a handshake.
  const sslContext tlsNow = listeners[index].tls ? tls.load() : nullptr;
  accept.ssl_ctx = tlsNow.get();
  h2o_accept(&accept, sock);
}

bool httpService::impl::fromMetricsListener(h2o_req_t* req) const {
  if (!settings.metricsListen) return false;
  sockaddr_storage local{};
  if (req->conn->callbacks->get_sockname(req->conn, reinterpret_cast<sockaddr*>(&local)) == 0) {
    return false;
  }
  return portOf(reinterpret_cast<sockaddr*>(&local)) == listeners.back().port;
}

namespace {

// A path as the log keeps it: at most kLoggedPathBytes, cut before a character, not inside one,
// so that a head of hundreds of kilobytes cannot make a line of that size.
std::string_view loggedPath(std::string_view path) {
  if (path.size() <= kLoggedPathBytes) return path;
  std::size_t end = kLoggedPathBytes;
  while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) --end;
  return path.substr(0, end);
}

h2o_socket_t* socketOf(h2o_req_t* req) {
  const auto get = req->conn->callbacks->get_socket;
  return get != nullptr ? get(req->conn) : nullptr;
}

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
  if (sock == nullptr || sock->input == nullptr) return false;
  std::string_view head(sock->input->bytes, sock->input->size);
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

connection* connectionOf(h2o_socket_t* sock) {
  if (sock == nullptr || sock->on_close.cb != onClose) return nullptr;
  return static_cast<connection*>(sock->on_close.data);
}

}  // namespace

resetBudget* budgetOf(h2o_socket_t* sock) {
  connection* c = connectionOf(sock);
  return c != nullptr ? &c->resets : nullptr;
}

int httpService::impl::serve(h2o_req_t* req) {
  // Neither served, charged nor logged: as far as anyone can tell, it never arrived.
  if (crossedClose(req)) return refuse(req, 503, false);
  // The connection's resets count against its budget from its first request on, whether that
  // request is answered at once, waits for the quota store or is refused.
  guardResets(req);
  // HTTP/1.1 asks for one Host field in every request; where a request ends is in doubt when its
  // body's length is given two ways, and then nothing after it on the connection is read.
  // (h2o puts its host entry's own name in place of a missing one.)
  const bool hostless = req->version == 0x101 && req->hostconf != nullptr &&
                        req->input.authority.base == req->hostconf->authority.hostport.base;
  if (hostless || ambiguousHead(req) || repeatedAuthorization(req)) return refuse(req, 400, true);
  // A client that holds its answers back by flow control gets no new ones built past a limit
  // of its own, nor past the process's: the stream is refused (REFUSED_STREAM, which a client
  // may retry) before anything is charged. An answer would not do: it would wait for the window
  // too, and keep the stream and its request in memory.
  if (const connection* c = connectionOf(socketOf(req)); req->version >= 0x200 && c != nullptr) {
    if (c->unsent >= settings.maxUnsent ||
        metrics.unsentBytes() >= static_cast<std::int64_t>(kUnsentTotal)) {
      metrics.unsentRefused();
      httpResponse r = handler.failureForStatus(503);
      r.body.clear();
      r.problem = "refused stream: answers waiting for window over the limit";
      logRequest(req, r, {});
      refuseStream(req);
      return 0;
    }
  }
  const auto started = steady::now();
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

void httpService::impl::answerLookup(h2o_req_t* req, const pendingLookup& p, quotaResult quota,
                                     steady::time_point started) {
  sendAnswer(req, handler.finish(p, std::move(quota)), started);
}

void httpService::impl::lookupAbandoned(h2o_req_t* req, const pendingLookup& p,
                                        steady::time_point started) {
  httpResponse r;
  r.status = 499;
  r.route = "lookup";
  r.addresses = p.call.addresses;
  r.keyID = p.call.key.substr(0, 8);
  const bool reset = req->version >= 0x200 && http2ConnectionOpen(req);
  r.problem = reset ? "client reset" : "connection closed";
  if (reset) metrics.streamReset();
  logRequest(req, r, steady::now() - started);
}

loopThread& httpService::impl::loopOf(h2o_req_t* req) {
  for (const auto& l : loops) {
    if (&l->ctx == req->conn->ctx) return *l;
  }
  // Every request comes from a context of one of the loops.
  std::abort();
}

int httpService::impl::refuse(h2o_req_t* req, int status, bool logged) {
  req->http1_is_persistent = 0;
  const httpResponse r = handler.failureForStatus(status);
  setHeaders(req, r);
  if (logged) logRequest(req, r, {});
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
    logRequest(req, r, {});
  }
  h2o_setup_next_ostream(req, slot);
}

namespace {

// Every value of the header field `name`, in order.
std::vector<std::string_view> headerValues(const h2o_req_t* req, std::string_view name) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < req->headers.size; ++i) {
    const h2o_header_t& h = req->headers.entries[i];
    if (cli::asciiEqualFold(std::string_view(h.name->base, h.name->len), name)) {
      out.push_back(view(h.value));
    }
  }
  return out;
}

// The peer as the log names it: its address and port, or the client behind it that a trusted
// proxy named.
std::string peerText(h2o_req_t* req, const std::vector<network>& trusted) {
  sockaddr_storage peer{};
  if (req->conn->callbacks->get_peername(req->conn, reinterpret_cast<sockaddr*>(&peer)) == 0) {
    return {};
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
  if (!trusted.empty()) {
    address from{};
    if (sa->sa_family == AF_INET) {
      from.bytes[10] = from.bytes[11] = 0xFF;
      std::memcpy(from.bytes.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else {
      std::memcpy(from.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    }
    const address client = clientAddress(from, headerValues(req, "x-forwarded-for"),
                                         headerValues(req, "forwarded"), trusted);
    if (client.bytes != from.bytes) return addressString(client);
  }
  return addressText(sa);
}

requestLog requestLine(h2o_req_t* req, const httpResponse& r, steady::duration took,
                       const std::vector<network>& trusted) {
  const std::string_view method = req->input.method.base ? view(req->input.method) : "-";
  requestLog line;
  line.method = std::string(method);
  const std::string_view target = req->input.path.base ? view(req->input.path) : "-";
  line.path = std::string(loggedPath(target.substr(0, target.find_first_of("?#"))));
  line.status = r.status;
  line.bytes = static_cast<std::int64_t>(r.body.size());
  line.durationMicros = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  line.requestID = r.requestID;
  line.protocol = std::string(protocolOf(req));
  line.keyID = r.keyID;
  line.peer = peerText(req, trusted);
  line.addresses = r.addresses;
  line.problem = r.problem;
  return line;
}

}  // namespace

void httpService::impl::logRequest(h2o_req_t* req, const httpResponse& r, steady::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const std::string_view method = req->input.method.base ? view(req->input.method) : "-";
  metrics.request(r.route, method, r.status, seconds);
  log.request(requestLine(req, r, took, settings.trustedProxies));
}

namespace {

// A log line waiting for its HTTP/2 stream to end, in the request's memory pool: h2o disposes
// of it when it frees the request, after the last of the answer went to the connection or the
// stream was reset.
struct pendingLine {
  httpService::impl* server;
  h2o_req_t* req;
  connection* conn;  // outlives its streams: h2o closes them before the socket
  requestLog line;
  std::string_view route;
  double seconds;
  std::size_t expected;  // answer bytes the stream must send
};

void onStreamEnd(void* p) {
  auto* pending = static_cast<pendingLine*>(p);
  httpService::impl& s = *pending->server;
  if (pending->req->bytes_sent < pending->expected) {
    // The answer never (wholly) left: the line says so, and not what would have been sent.
    const bool reset = http2ConnectionOpen(pending->req);
    pending->line.status = 499;
    pending->line.bytes = static_cast<std::int64_t>(pending->req->bytes_sent);
    pending->line.problem = reset ? "client reset" : "connection closed";
    if (reset) s.metrics.streamReset();
  }
  s.metrics.request(pending->route, pending->line.method, static_cast<int>(pending->line.status),
                    pending->seconds);
  s.log.request(pending->line);
  if (pending->conn != nullptr) {
    pending->conn->unsent -= pending->expected;
    pending->conn->unsentMoved = steady::now();
  }
  s.metrics.unsentChanged(-static_cast<std::int64_t>(pending->expected));
  pending->~pendingLine();
}

}  // namespace

void httpService::impl::logWhenStreamEnds(h2o_req_t* req, const httpResponse& r,
                                          steady::duration took) {
  void* at = h2o_mem_alloc_shared(&req->pool, sizeof(pendingLine), onStreamEnd);
  connection* c = connectionOf(socketOf(req));
  auto* pending =
      new (at) pendingLine{.server = this,
                           .req = req,
                           .conn = c,
                           .line = {},
                           .route = r.route,
                           .seconds = std::chrono::duration<double>(took).count(),
                           .expected = view(req->input.method) == "HEAD" ? 0 : r.body.size()};
  pending->line = requestLine(req, r, took, settings.trustedProxies);
  if (c != nullptr) {
    if (c->unsent == 0) c->unsentMoved = steady::now();
    c->unsent += pending->expected;
  }
  metrics.unsentChanged(static_cast<std::int64_t>(pending->expected));
}

httpService::httpService(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

httpService::~httpService() {
  stop();
  for (const listener& l : impl_->listeners) {
    if (l.fd >= 0) close(l.fd);
  }
  h2o_config_dispose(&impl_->config);
}

std::expected<std::unique_ptr<httpService>, Error> httpService::open(httpSettings settings,
                                                                     serviceHandler& handler,
                                                                     metricsRegistry& metrics,
                                                                     logWriter& log) {
  auto p = std::make_unique<impl>(std::move(settings), handler, metrics, log);
  p->configure();
  std::unique_ptr<httpService> server(new httpService(std::move(p)));
  impl& s = *server->impl_;
  const bool tls = !s.settings.tlsCert.empty();
  if (tls) {
    auto ctx = loadTLS(s.settings.tlsCert, s.settings.tlsKey);
    if (!ctx) return std::unexpected(ctx.error());
    s.tls.store(*ctx);
  }
  std::vector<listener> wanted;
  for (const auto& where : s.settings.listen) wanted.push_back({.where = where, .tls = tls});
  if (s.settings.metricsListen) {
    wanted.push_back({.where = *s.settings.metricsListen, .operationsOnly = true});
  }
  for (listener& l : wanted) {
    auto fd = bindListener(l.where, s.settings.backlog);
    if (!fd) return std::unexpected(fd.error());
    l.fd = *fd;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len);
    l.port = portOf(reinterpret_cast<sockaddr*>(&bound));
    s.listeners.push_back(l);
  }
  return server;
}

std::vector<std::string> httpService::urls() const {
  std::vector<std::string> out;
  for (const listener& l : impl_->listeners) {
    const std::string host =
        l.where.host.find(':') != std::string::npos ? "[" + l.where.host + "]" : l.where.host;
    out.push_back(std::string(l.tls ? "https" : "http") + "://" + host + ":" +
                  std::to_string(l.port));
  }
  return out;
}

Status httpService::start() {
  impl& s = *impl_;
  s.metrics.setLoops(s.settings.threads);
  for (std::size_t i = 0; i < s.settings.threads; ++i) {
    auto loop = std::make_unique<loopThread>();
    loop->index = i;
    s.loops.push_back(std::move(loop));
  }
  // Each loop builds its h2o context on its own thread: h2o keeps its socket buffers in pools
  // per thread, and a socket made on another thread (the context's wake-up pipe, which every
  // store answer now passes through) would take and return buffers to that thread's pool from
  // two loops at once. No loop runs before every loop can take connections handed over.
  std::promise<bool> go;
  const std::shared_future<bool> running = go.get_future().share();
  std::vector<std::future<Status>> opened;
  Status failed;
  for (auto& loop : s.loops) {
    std::promise<Status> done;
    opened.push_back(done.get_future());
    try {
      loop->thread = std::thread([&s, l = loop.get(), done = std::move(done), running]() mutable {
        Status st = s.openLoop(*l);
        const bool ok = st.has_value();
        done.set_value(std::move(st));
        if (ok && running.get()) s.runLoop(*l);
      });
    } catch (const std::system_error& e) {
      opened.pop_back();
      failed = std::unexpected(Error(std::string("无法创建事件循环线程: ") + e.what()));
      break;
    }
  }
  for (auto& f : opened) {
    if (Status st = f.get(); !st && failed) failed = std::move(st);
  }
  go.set_value(failed.has_value());
  if (!failed) {
    stop();
    return failed;
  }
  s.started = true;
  return {};
}

Status httpService::reloadTLS() {
  impl& s = *impl_;
  if (s.settings.tlsCert.empty()) return {};
  auto ctx = loadTLS(s.settings.tlsCert, s.settings.tlsKey);
  if (!ctx) return std::unexpected(ctx.error());
  s.tls.store(*ctx);
  return {};
}

void httpService::drain() {
  impl_->closeHandoffs();
  impl_->draining = true;
  impl_->handler.setDraining();
  // The loops close their own descriptors of the listening sockets; closing these too makes the
  // kernel refuse new connections instead of queueing them.
  for (listener& l : impl_->listeners) {
    if (l.fd >= 0) close(l.fd);
    l.fd = -1;
  }
}

std::int64_t httpService::openConnections() const { return impl_->metrics.openConnections(); }

void httpService::stop() {
  impl& s = *impl_;
  s.closeHandoffs();
  s.stopping = true;
  for (auto& loop : s.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  s.loops.clear();
}

}  // namespace orvale::server
