// Everything the service takes from h2o beyond its public interface, behind small named
// functions: private fields (leading underscore), h2o/http2_internal.h, and behaviour h2o does
// not promise (what a field holds when, which pointer stands for what). Nothing else in the
// service touches any of it.
//
// h2o_private.cpp says, for each function, what it relies on in h2o 2.2 and which tests in
// server/tests fail if that stops being true, and refuses to compile against another h2o
// version until someone has checked the list again.
#pragma once

#define H2O_USE_LIBUV 0
#include <h2o.h>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct st_h2o_http2_conn_t;

namespace orvale::server {

// --- Sockets and requests (HTTP/1 and HTTP/2) ---

// Whether bytes came in on `sock` since the last call; forgets them.
bool readSinceLastLook(h2o_socket_t* sock);

// Whether `sock`'s input buffer holds bytes of a request that has not been wholly read.
bool unfinishedInput(const h2o_socket_t* sock);

// The bytes of `sock`'s input buffer: while an HTTP/1 request is being served, its head still
// lies at the start. Empty when there is no buffer.
std::string_view bufferedInput(const h2o_socket_t* sock);

// Whether `req` is an HTTP/1.1 request that came without a Host field.
bool http11WithoutHost(const h2o_req_t* req);

// --- The event loop's plumbing ---

// Messages sent to `receiver` that it has not been given yet: they are dropped with it unless
// the owner takes them before unregistering it.
h2o_linklist_t* undeliveredMessages(h2o_multithread_receiver_t& receiver);

// Whether the timer that h2o_context_request_shutdown() sets for HTTP/2's graceful shutdown is
// still waiting to fire.
bool gracefulShutdownTimerPending(h2o_context_t& ctx);
// Unlinks that timer, so that the context may be disposed of before it fires.
void cancelGracefulShutdownTimer(h2o_context_t& ctx);

// --- HTTP/2 connections, as the watchdog sees them ---

// The HTTP/2 connections of a loop by socket; only connections h2o has taken on as HTTP/2 are
// there.
std::unordered_map<h2o_socket_t*, const st_h2o_http2_conn_t*> http2ConnectionsBySocket(
    h2o_context_t& ctx);

// What an HTTP/2 connection has in flight, stream by stream.
struct http2Flight {
  bool answering = false;  // an answer is waiting for its client
  // The requests still arriving: stream id and age by h2o's stamp, which is of the wall clock.
  std::vector<std::pair<std::uint32_t, std::chrono::nanoseconds>> arriving;
  std::size_t buffered = 0;  // bytes of request bodies still arriving
  std::size_t streams = 0;   // streams open, in any state
};
http2Flight http2InFlight(const st_h2o_http2_conn_t* conn, std::chrono::microseconds wallNow);

// The flow-control window an HTTP/2 request's answer may use now: the smaller of its stream's
// and its connection's.
std::int64_t http2SendWindow(h2o_req_t* req);

// The HTTP/2 defences (h2_guard.h) are defined in h2o_private.cpp too: guardResets(),
// refuseStream(), http2ConnectionOpen().

}  // namespace orvale::server
