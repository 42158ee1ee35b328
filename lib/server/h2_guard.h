// Defences of HTTP/2 connections that h2o 2.2 lacks: a budget for the streams a client may
// reset. A client that opens streams and cancels them at once makes the service do the work of
// each request and send nothing; past the budget its connection gets GOAWAY with
// ENHANCE_YOUR_CALM and is closed.
//
// All of this reads and changes h2o's private HTTP/2 connection state (h2o/http2_internal.h):
// the functions that do are defined in h2o_private.cpp, which says what they rely on.
#pragma once

#include <cstdint>

struct st_h2o_http2_conn_t;
struct st_h2o_socket_t;
struct st_h2o_req_t;

namespace orvale::server {

// A client may reset this many streams at once, and gets back this many a second: enough for a
// browser that cancels a page's requests on leaving it, far too few for a flood.
inline constexpr double kResetBurst = 100;
inline constexpr double kResetsPerSecond = 10;

// The reset budget of one HTTP/2 connection, as a token bucket.
struct resetBudget {
  double tokens = kResetBurst;
  std::uint64_t lastMillis = 0;  // when tokens was last brought up to date (loop clock)
  bool spent = false;            // the client went past it
  // h2o's frame reader, called under the guard.
  long (*inner)(st_h2o_http2_conn_t*, const std::uint8_t*, unsigned long, const char**) = nullptr;
  // Takes one reset; false once the budget is spent.
  bool take(std::uint64_t nowMillis);
};

// Defined by the HTTP layer: the budget of the connection carried by `sock`, or nullptr.
resetBudget* budgetOf(st_h2o_socket_t* sock);

// Puts the reset budget on the HTTP/2 connection of `req` (once; later calls cost a compare).
void guardResets(st_h2o_req_t* req);

// Refuses the HTTP/2 stream of `req` with RST_STREAM (REFUSED_STREAM) as soon as the loop is
// out of h2o's frame handling, without an answer. Unlike any answer, even an empty one, this
// frees the stream at once when the client's flow-control window is shut.
void refuseStream(st_h2o_req_t* req);

// Whether the HTTP/2 connection of `req` is still open: a stream that ends with its answer
// unsent on an open connection was reset by the client.
bool http2ConnectionOpen(const st_h2o_req_t* req);

}  // namespace orvale::server
