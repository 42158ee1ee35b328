// The request log: one line for each request, and for HTTP/2 one written when its stream ends.
#define H2O_USE_LIBUV 0
#include <h2o.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "base/text.h"
#include "server/http_impl.h"

namespace orvale::server {
namespace {

// A path as the log keeps it: at most kLoggedPathBytes, cut before a character, not inside one,
// so that a head of hundreds of kilobytes cannot make a line of that size.
std::string_view loggedPath(std::string_view path) {
  if (path.size() <= kLoggedPathBytes) return path;
  std::size_t end = kLoggedPathBytes;
  while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) --end;
  return path.substr(0, end);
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

std::string_view protocolOf(const h2o_req_t* req) {
  if (req->version >= 0x200) return "HTTP/2";
  return req->version == 0x100 ? "HTTP/1.0" : "HTTP/1.1";
}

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

bool peerOf(h2o_req_t* req, sockaddr_storage& peer) {
  return req->conn->callbacks->get_peername(req->conn, reinterpret_cast<sockaddr*>(&peer)) != 0;
}

// The client behind `from` that a trusted proxy named, or `from` itself.
address forwardedClient(h2o_req_t* req, const address& from, const std::vector<network>& trusted) {
  if (trusted.empty()) return from;
  return clientAddress(from, headerValues(req, "x-forwarded-for"), headerValues(req, "forwarded"),
                       trusted);
}

// The peer as the log names it: its address and port, or the client behind it that a trusted
// proxy named.
std::string peerText(h2o_req_t* req, const std::vector<network>& trusted) {
  sockaddr_storage peer{};
  if (!peerOf(req, peer)) return {};
  const auto* sa = reinterpret_cast<const sockaddr*>(&peer);
  const std::optional<address> from = addressOf(sa);
  if (!trusted.empty() && from) {
    const address client = forwardedClient(req, *from, trusted);
    if (client.bytes != from->bytes) return addressString(client);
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
  line.key = r.keyName;
  line.peer = peerText(req, trusted);
  line.addresses = r.addresses;
  line.problem = r.problem;
  return line;
}

}  // namespace

address httpService::impl::clientOf(h2o_req_t* req) const {
  sockaddr_storage peer{};
  if (!peerOf(req, peer)) return {};
  const std::optional<address> from = addressOf(reinterpret_cast<const sockaddr*>(&peer));
  if (!from) return {};
  return clientKey(forwardedClient(req, *from, settings.trustedProxies));
}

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
  address client;    // whose share the answer counts against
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
  if (connection* c = pending->conn; c != nullptr) {
    c->unsent -= pending->expected;
    --c->held;
    if (pending->req->bytes_sent >= pending->expected) c->delivered += pending->expected;
    c->unsentMoved = steady::now();
  }
  s.shares.release(pending->client, pending->expected);
  s.metrics.unsentChanged(-static_cast<std::int64_t>(pending->expected), -1);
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
                           .client = clientOf(req),
                           .line = {},
                           .route = r.route,
                           .seconds = std::chrono::duration<double>(took).count(),
                           .expected = view(req->input.method) == "HEAD" ? 0 : r.body.size()};
  pending->line = requestLine(req, r, took, settings.trustedProxies);
  if (c != nullptr) {
    if (c->held == 0) c->unsentMoved = steady::now();
    c->unsent += pending->expected;
    ++c->held;
  }
  shares.hold(pending->client, pending->expected);
  metrics.unsentChanged(static_cast<std::int64_t>(pending->expected), 1);
  if (heldPastBounds()) shedHeaviest(loopOf(req));
}

}  // namespace orvale::server
