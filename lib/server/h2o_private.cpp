// What the service relies on in h2o beyond its public interface. Each function below says what
// it takes for granted and names the tests in server/tests that fail if that stops being true
// (operations_test.cpp runs the real binary; h2o_private_test.cpp checks the loop's plumbing in
// process). The sanitizer build of those tests is part of the check: several assumptions are
// about memory that h2o frees, and a wrong one shows there first.
#include "server/h2o_private.h"

#include <h2o/http2.h>
#include <h2o/version.h>
// The header declares h2o's internal functions without C linkage for C++; it includes klib's
// khash.h (third_party/klib), which only this file is given.
extern "C" {
#include <h2o/http2_internal.h>
}

#include <algorithm>
#include <type_traits>

#include "server/h2_guard.h"

// Written against, and tested with, h2o 2.2.5 (Debian 12's libh2o-evloop). Another version may
// have moved or changed any of what follows without a compile error. To upgrade: read each
// "Relies on" below against the new version's headers and source, run the tests it names under
// the sanitizer build, then change these numbers.
#if H2O_VERSION_MAJOR != 2 || H2O_VERSION_MINOR != 2 || H2O_VERSION_PATCH != 5
#error \
    "h2o is not 2.2.5: re-check every assumption in lib/server/h2o_private.cpp before changing this check"
#endif

namespace orvale::server {

// Relies on: h2o's event loop sets bytes_read afresh before each read callback, to what that
// read brought (not a running total, whatever its comment says), so clearing it between reads
// loses h2o nothing.
// Tests: Operations.IdleAndSlowConnectionsNeitherBlockOthersNorStayForever,
// Operations.BusyConnectionsOutliveTheIdleLimit, Slots.AtTheCapTheIdlestConnectionMakesRoom.
bool readSinceLastLook(h2o_socket_t* sock) {
  if (sock->bytes_read == 0) return false;
  sock->bytes_read = 0;
  return true;
}

// Relies on: HTTP/1 leaves the bytes of a request that is still arriving in the socket's input
// buffer until its head (and body) is whole; HTTP/2 takes whole frames out of it, so for HTTP/2
// only a partial frame remains.
// Tests: Operations.IdleAndSlowConnectionsNeitherBlockOthersNorStayForever (a head dripped a
// byte at a time is closed after the header limit).
bool unfinishedInput(const h2o_socket_t* sock) {
  return sock->input != nullptr && sock->input->size > 0;
}

// Relies on: HTTP/1 consumes a request's head from the input buffer only once the request is
// answered, so while the handler runs the head lies at the buffer's start, byte for byte as it
// came (h2o hands the service one value of a repeated Content-Length, Transfer-Encoding or Host
// and nothing to tell that there were more).
// Tests: Operations.HeadsThatBreakHTTP11RulesAreRefusedAndEndTheConnection.
std::string_view bufferedInput(const h2o_socket_t* sock) {
  if (sock->input == nullptr) return {};
  return {sock->input->bytes, sock->input->size};
}

// Relies on: when an HTTP/1.1 request has no Host field, h2o routes it to the first host entry
// and sets req->input.authority to that entry's own authority.hostport iovec (the same pointer,
// not a copy); a request that names the host has its own bytes there.
// Tests: Operations.HeadsThatBreakHTTP11RulesAreRefusedAndEndTheConnection ("HTTP/1.1 without
// Host is refused too; HTTP/1.0 needs none").
bool http11WithoutHost(const h2o_req_t* req) {
  return req->version == 0x101 && req->hostconf != nullptr &&
         req->input.authority.base == req->hostconf->authority.hostport.base;
}

// Relies on: h2o_multithread_receiver_t::_messages is the list of messages sent to the receiver
// and not yet passed to its callback, each linked by h2o_multithread_message_t::link; they must
// be taken from there before the receiver is unregistered (h2o asserts the list is empty).
// Tests: H2oPrivate.UndeliveredMessagesAreTheOnesNotYetReceived (what stops at a loop's close
// is a race the server's own tests cannot aim at).
h2o_linklist_t* undeliveredMessages(h2o_multithread_receiver_t& receiver) {
  return &receiver._messages;
}

// Relies on: h2o_context_request_shutdown() links ctx.http2._graceful_shutdown_timeout on the
// context's one-second timeout and h2o_context_dispose() does not unlink it; disposing of the
// context with it linked leaves the loop pointing into freed memory.
// Tests: H2oPrivate.GracefulShutdownLeavesATimerToCancel; the sanitizer build of
// Operations.TermSendsHTTP2ClientsGoawayAndFinishesTheirAnswers.
bool gracefulShutdownTimerPending(h2o_context_t& ctx) {
  return h2o_timeout_is_linked(&ctx.http2._graceful_shutdown_timeout);
}

void cancelGracefulShutdownTimer(h2o_context_t& ctx) {
  if (gracefulShutdownTimerPending(ctx)) h2o_timeout_unlink(&ctx.http2._graceful_shutdown_timeout);
}

// Relies on: ctx.http2._conns lists every connection h2o serves as HTTP/2, linked through
// h2o_http2_conn_t::_conns, with h2o_http2_conn_t::sock its socket.
// Tests: Operations.HTTP2RequestsMustArriveWithinTheHeaderLimit,
// Operations.TermSendsHTTP2ClientsGoawayAndFinishesTheirAnswers.
std::unordered_map<h2o_socket_t*, const st_h2o_http2_conn_t*> http2ConnectionsBySocket(
    h2o_context_t& ctx) {
  std::unordered_map<h2o_socket_t*, const st_h2o_http2_conn_t*> found;
  for (h2o_linklist_t* n = ctx.http2._conns.next; n != &ctx.http2._conns; n = n->next) {
    auto* conn = H2O_STRUCT_FROM_MEMBER(h2o_http2_conn_t, _conns, n);
    found.emplace(conn->sock, conn);
  }
  return found;
}

// Relies on: h2o_http2_conn_t::streams (a khash) holds every open stream; a stream in state
// RECV_HEADERS or RECV_BODY is a request still arriving, stamped with the wall-clock time its
// first frame came (req.timestamps.request_begin_at); _req_body is the body buffered so far
// (nullptr when none is expected); num_streams.pull.half_closed counts streams whose request is
// in and whose answer is not yet wholly sent.
// Tests: Operations.HTTP2RequestsMustArriveWithinTheHeaderLimit (a dripped body and a hundred
// unfinished ones), Operations.HTTP2RequestsAreTimedThroughAClockSetBack (the stream's id),
// Operations.TermSendsHTTP2ClientsGoawayAndFinishesTheirAnswers (an answer held back by the window
// is waited for), Slots.AtTheCapTheIdlestConnectionMakesRoom (a connection with a stream open is
// never taken for idle).
http2Flight http2InFlight(const st_h2o_http2_conn_t* conn, std::chrono::microseconds wallNow) {
  http2Flight f;
  f.answering = conn->num_streams.pull.half_closed > 0;
  f.streams = kh_size(conn->streams);
  h2o_http2_stream_t* stream = nullptr;
  kh_foreach_value(conn->streams, stream, {
    if (stream->state == H2O_HTTP2_STREAM_STATE_RECV_HEADERS ||
        stream->state == H2O_HTTP2_STREAM_STATE_RECV_BODY) {
      const timeval& began = stream->req.timestamps.request_begin_at;
      const auto age =
          wallNow - (std::chrono::seconds(began.tv_sec) + std::chrono::microseconds(began.tv_usec));
      f.arriving.emplace_back(stream->stream_id, age);
      if (stream->_req_body != nullptr) f.buffered += stream->_req_body->size;
    }
  });
  return f;
}

// --- The HTTP/2 defences of h2_guard.h ---

namespace {

// Relies on: h2o_http2_conn_t::_read_expect is the function that parse_input() calls for each
// frame in the input buffer; a negative return is a connection error, which h2o answers with
// GOAWAY of that code and closes the connection through its own path. h2o sets it to a new
// reader when the connection's state changes (preface, CONTINUATION), always from inside the
// reader it called, so a guard that wraps it puts itself back after each call.
// Tests: HostileHTTP2.RapidResetSpendsTheBudgetAndIsLoggedAsReset,
// HostileHTTP2.FloodsOfControlAndContinuationFramesAreStopped (CONTINUATION swaps the reader).
using reader = decltype(h2o_http2_conn_t::_read_expect);
static_assert(std::is_same_v<reader, decltype(resetBudget::inner)>,
              "h2o's frame reader changed shape");

constexpr std::size_t kFrameHeader = 9;
constexpr std::uint8_t kRstStream = 3;

ssize_t guardedRead(h2o_http2_conn_t* conn, const std::uint8_t* src, std::size_t len,
                    const char** err) {
  resetBudget* budget = budgetOf(conn->sock);
  const reader inner = budget->inner;
  // A whole RST_STREAM frame is about to be read: it takes one reset from the budget. (An
  // incomplete one is offered again once more bytes came, and counted then.)
  if (len >= kFrameHeader && src[3] == kRstStream) {
    const std::size_t length = (std::size_t{src[0]} << 16) | (std::size_t{src[1]} << 8) | src[2];
    if (len >= kFrameHeader + length && !budget->take(h2o_now(conn->super.ctx->loop))) {
      *err = "too many streams reset";
      return H2O_HTTP2_ERROR_ENHANCE_YOUR_CALM;
    }
  }
  const ssize_t read = inner(conn, src, len, err);
  if (conn->_read_expect != guardedRead) {
    budget->inner = conn->_read_expect;
    conn->_read_expect = guardedRead;
  }
  return read;
}

// A stream to refuse once h2o is out of the frame handling that is serving it: closing it
// there would pull the stream from under h2o's own code.
struct pendingRefusal {
  h2o_timeout_entry_t entry;  // first: the callback gets this
  h2o_req_t* req;
};

// Relies on: the request is the member `req` of its h2o_http2_stream_t, and
// h2o_http2_stream_reset() closes a stream that is waiting for its answer (state SEND_HEADERS)
// and frees it with its request; the frame written to _write.buf goes out with
// h2o_http2_conn_request_write(). h2o 2.2 has no public way to refuse a stream: any answer,
// even one without a body, waits for flow-control window before the stream may end
// (h2o_http2_stream_send_pending_data sends nothing, not even an empty final DATA frame, while
// the window is 0).
// Tests: HostileHTTP2.ClosedWindowsHoldABoundedAmountAndAreLetGo,
// Stores/HostileHTTP2ClosedWindows.HoldTheLimitPlusOneAnswerAndChargeNothingRefused.
void onRefuse(h2o_timeout_entry_t* entry) {
  h2o_req_t* req = reinterpret_cast<pendingRefusal*>(entry)->req;
  auto* conn = reinterpret_cast<h2o_http2_conn_t*>(req->conn);
  if (conn->state >= H2O_HTTP2_CONN_STATE_IS_CLOSING) return;
  h2o_http2_stream_t* stream = H2O_STRUCT_FROM_MEMBER(h2o_http2_stream_t, req, req);
  h2o_http2_encode_rst_stream_frame(&conn->_write.buf, stream->stream_id,
                                    -H2O_HTTP2_ERROR_REFUSED_STREAM);
  h2o_http2_conn_request_write(conn);
  h2o_http2_stream_reset(conn, stream);  // frees the request, and this entry with it
}

// The request is freed first (its connection closed): the entry must not fire.
void disposeRefusal(void* p) {
  auto* refusal = static_cast<pendingRefusal*>(p);
  if (h2o_timeout_is_linked(&refusal->entry)) h2o_timeout_unlink(&refusal->entry);
}

}  // namespace

void refuseStream(h2o_req_t* req) {
  auto* refusal = static_cast<pendingRefusal*>(
      h2o_mem_alloc_shared(&req->pool, sizeof(pendingRefusal), disposeRefusal));
  *refusal = pendingRefusal{};
  refusal->entry.cb = onRefuse;
  refusal->req = req;
  h2o_timeout_link(req->conn->ctx->loop, &req->conn->ctx->zero_timeout, &refusal->entry);
}

// Relies on: an HTTP/2 request's h2o_req_t::conn is the h2o_http2_conn_t it came on (see
// guardedRead for _read_expect).
// Tests: HostileHTTP2.RapidResetSpendsTheBudgetAndIsLoggedAsReset.
void guardResets(h2o_req_t* req) {
  if (req->version < 0x200) return;
  auto* conn = reinterpret_cast<h2o_http2_conn_t*>(req->conn);
  if (conn->_read_expect == guardedRead || conn->sock == nullptr) return;
  resetBudget* budget = budgetOf(conn->sock);
  if (budget == nullptr) return;
  budget->inner = conn->_read_expect;
  conn->_read_expect = guardedRead;
}

// Relies on: an HTTP/2 request is the member `req` of its h2o_http2_stream_t, whose
// output_window starts at the peer's SETTINGS_INITIAL_WINDOW_SIZE (and moves with its
// WINDOW_UPDATE frames); the connection's own window is _write.window.
// Tests: HostileHTTP2.ClosedWindowsHoldABoundedAmountAndAreLetGo,
// HostileHTTP2.KeylessClosedWindowsLockNobodyOutAndGiveMemoryBack.
std::int64_t http2SendWindow(h2o_req_t* req) {
  auto* conn = reinterpret_cast<h2o_http2_conn_t*>(req->conn);
  h2o_http2_stream_t* stream = H2O_STRUCT_FROM_MEMBER(h2o_http2_stream_t, req, req);
  return std::min<std::int64_t>(h2o_http2_window_get_window(&stream->output_window),
                                h2o_http2_window_get_window(&conn->_write.window));
}

// Relies on: h2o_http2_conn_t::state reaches H2O_HTTP2_CONN_STATE_IS_CLOSING before the
// connection closes its streams, so a stream that ends with its answer unsent on a connection
// in an earlier state was reset by the client.
// Tests: HTTP2WaitingForTheStore.AResetLookupIsLoggedAndNotCharged,
// HostileHTTP2.RapidResetSpendsTheBudgetAndIsLoggedAsReset.
bool http2ConnectionOpen(const h2o_req_t* req) {
  const auto* conn = reinterpret_cast<const h2o_http2_conn_t*>(req->conn);
  return conn->state < H2O_HTTP2_CONN_STATE_IS_CLOSING;
}

}  // namespace orvale::server
