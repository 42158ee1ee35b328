#include "server/h2_guard.h"

#define H2O_USE_LIBUV 0
#include <h2o.h>
#include <h2o/http2.h>
// The header declares h2o's internal functions without C linkage for C++.
extern "C" {
#include <h2o/http2_internal.h>
}

#include <algorithm>
#include <type_traits>

namespace orvale::server {
namespace {

// What this relies on in h2o 2.2's private HTTP/2 state (h2o/http2_internal.h):
// - h2o_http2_conn_t::_read_expect is the function that parse_input() calls for each frame
//   in the input buffer; a negative return is a connection error, which h2o answers with GOAWAY
//   of that code and closes the connection through its own path. h2o sets it to a new reader
//   when the connection's state changes (preface, CONTINUATION), always from inside the reader
//   it called, so a guard that wraps it puts itself back after each call.
// - An HTTP/2 request's h2o_req_t::conn is the h2o_http2_conn_t it came on, and
//   h2o_http2_conn_t::state reaches H2O_HTTP2_CONN_STATE_IS_CLOSING before the connection
//   closes its streams.
// - The request is the member `req` of its h2o_http2_stream_t, and h2o_http2_stream_reset()
//   closes a stream that is waiting for its answer (state SEND_HEADERS) and frees it with its
//   request. h2o 2.2 has no public way to refuse a stream: any answer, even one without a body,
//   waits for flow-control window before the stream may end (h2o_http2_stream_send_pending_data
//   sends nothing, not even an empty final DATA frame, while the window is 0).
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

bool resetBudget::take(std::uint64_t nowMillis) {
  if (lastMillis != 0 && nowMillis > lastMillis) {
    tokens = std::min(kResetBurst, tokens + static_cast<double>(nowMillis - lastMillis) *
                                                kResetsPerSecond / 1000);
  }
  lastMillis = nowMillis;
  if (tokens < 1) {
    spent = true;
    return false;
  }
  tokens -= 1;
  return true;
}

void guardResets(h2o_req_t* req) {
  if (req->version < 0x200) return;
  auto* conn = reinterpret_cast<h2o_http2_conn_t*>(req->conn);
  if (conn->_read_expect == guardedRead || conn->sock == nullptr) return;
  resetBudget* budget = budgetOf(conn->sock);
  if (budget == nullptr) return;
  budget->inner = conn->_read_expect;
  conn->_read_expect = guardedRead;
}

bool http2ConnectionOpen(const h2o_req_t* req) {
  const auto* conn = reinterpret_cast<const h2o_http2_conn_t*>(req->conn);
  return conn->state < H2O_HTTP2_CONN_STATE_IS_CLOSING;
}

}  // namespace orvale::server
