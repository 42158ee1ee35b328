// The watchdog that each loop runs over its connections, and the drain.
#define H2O_USE_LIBUV 0
#include <h2o.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "server/h2o_private.h"
#include "server/http_impl.h"

namespace orvale::server {

namespace {

// What a connection has in flight, as the watchdog judges it.
struct flight {
  bool input = false;                          // bytes of an unfinished request are buffered
  bool served = false;                         // a request is with the service
  std::chrono::nanoseconds oldestRequest{-1};  // age of the oldest HTTP/2 request still arriving
  bool answering = false;                      // an answer is still being sent
  std::size_t buffered = 0;                    // bytes of HTTP/2 request bodies still arriving
  std::size_t streams = 0;                     // HTTP/2 streams open
};

// How old an HTTP/2 request still arriving is, by the monotonic clock. h2o stamps a request
// with the wall clock; that stamp only places a request the watchdog sees for the first time
// (which is within a sweep of its beginning, so the age it gives is taken up to kSweepEvery:
// a clock stepped since then moves it no further), and from then on the watchdog's own first
// sighting stands. A clock set back or forward while a request arrives moves its limit neither
// way.
std::chrono::nanoseconds oldestArriving(connection& c, const http2Flight& streams,
                                        steady::time_point now) {
  std::chrono::nanoseconds oldest{-1};
  std::vector<std::pair<std::uint32_t, steady::time_point>> seen;
  seen.reserve(streams.arriving.size());
  for (const auto& [id, wallAge] : streams.arriving) {
    const auto known = std::find_if(c.arrivingSince.begin(), c.arrivingSince.end(),
                                    [id](const auto& a) { return a.first == id; });
    const steady::time_point since =
        known != c.arrivingSince.end()
            ? known->second
            : now - std::clamp<std::chrono::nanoseconds>(wallAge, std::chrono::nanoseconds(0),
                                                         kSweepEvery);
    seen.emplace_back(id, since);
    oldest = std::max<std::chrono::nanoseconds>(oldest, now - since);
  }
  c.arrivingSince = std::move(seen);
  return oldest;
}

flight inFlight(connection& c, const st_h2o_http2_conn_t* h2, std::chrono::microseconds wallNow,
                steady::time_point now) {
  flight f;
  // Bytes in the input buffer are a request (or its body) that has begun to arrive and is not
  // complete yet, except while HTTP/1 serves a request: h2o leaves its head there until the
  // answer is out, and a request that is all in is never timed as arriving, however long its
  // store takes. HTTP/2 takes whole frames out of the buffer, so its requests are looked at
  // stream by stream.
  f.served = *c.requestsIn > 0;
  f.input = unfinishedInput(c.sock) && (h2 != nullptr || !f.served);
  f.answering = h2o_socket_is_writing(c.sock);
  if (h2 == nullptr) return f;
  const http2Flight streams = http2InFlight(h2, wallNow);
  f.answering = f.answering || streams.answering;
  f.oldestRequest = oldestArriving(c, streams, now);
  f.buffered = streams.buffered;
  f.streams = streams.streams;
  return f;
}

// h2o stamps HTTP/2 requests with the wall clock.
std::chrono::microseconds wallClockNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
}

// Whether a connection may be closed to make room for a new one: a client connection with
// nothing in flight, neither a request arriving or being served nor an answer on its way, for
// at least kEvictableIdle. A connection just accepted, whose first request may be in the kernel
// while its loop works on another, is never taken for idle.
bool evictable(const connection& c, const flight& f, steady::time_point now) {
  return !c.shut && !c.operationsOnly && !f.input && !f.served && f.oldestRequest.count() < 0 &&
         !f.answering && f.streams == 0 && c.unsent == 0 && now - c.lastActivity >= kEvictableIdle;
}

// Whether bytes have come in that the loop has not read yet: a request sent on a kept-alive
// connection while its loop was held up (by other connections, or the machine) that only the
// kernel has seen.
bool unreadInKernel(h2o_socket_t* sock) {
  char byte = 0;
  return recv(h2o_socket_get_fd(sock), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

void httpService::impl::beginDrain(loopThread& loop) {
  loop.drained = true;
  loop.drainBegan = steady::now();
  for (h2o_socket_t* sock : loop.listenSockets) {
    h2o_socket_read_stop(sock);
    h2o_socket_close(sock);
  }
  loop.listenSockets.clear();
  ++loopsDrained;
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
  loop.sweepTimer.close();
  // Left linked by the HTTP/2 graceful shutdown that drain() began.
  cancelGracefulShutdownTimer(loop.ctx);
  if (loop.connections.empty()) {
    // No loop hands over connections any more (stop() closed that); close what was still on
    // its way here.
    h2o_evloop_run(loop.evloop, 0);
    receiveHandoffs(loop, undeliveredMessages(loop.handoffs.receiver));
    h2o_multithread_unregister_receiver(loop.ctx.queue, &loop.handoffs.receiver);
    loop.resumer->close();
    // Frees the sweep timer's socket.
    h2o_evloop_run(loop.evloop, 0);
    h2o_context_dispose(&loop.ctx);
    h2o_evloop_destroy(loop.evloop);
  }
}

void httpService::impl::sweep(loopThread& loop) {
  const auto now = steady::now();
  const auto headerLimit = std::chrono::nanoseconds(settings.headerTimeout);
  const auto idleLimit = std::chrono::nanoseconds(settings.idleTimeout);
  const auto http2 = http2ConnectionsBySocket(loop.ctx);
  const auto wallNow = wallClockNow();
  std::int64_t idle = 0;
  steady::time_point idlest = steady::time_point::max();
  for (connection& c : loop.connections) {
    if (c.shut) continue;
    if (readSinceLastLook(c.sock)) c.lastActivity = now;
    const auto h2 = http2.find(c.sock);
    const flight f = inFlight(c, h2 == http2.end() ? nullptr : h2->second, wallNow, now);
    if (f.input && !c.pendingSince) c.pendingSince = now;
    if (!f.input) c.pendingSince.reset();
    // HTTP/2 multiplexes requests: their unfinished bodies together may hold a few bodies'
    // worth of memory, not a hundred.
    // Answers held back by a window that stays closed for the idle limit are given up, however
    // busy the client keeps the connection otherwise (PINGs, SETTINGS).
    const bool tooSlow = (c.pendingSince && now - *c.pendingSince > headerLimit) ||
                         f.oldestRequest > headerLimit ||
                         f.buffered > kUnfinishedBodies * settings.maxBody ||
                         (c.held > 0 && now - c.unsentMoved > idleLimit);
    // Draining, an idle HTTP/2 connection is left a second for its GOAWAY and any request
    // that crossed it. An idle HTTP/1.1 one stays until the drain ends: a client (a balancer's
    // pool) may be sending on it at this moment, and would lose that request; its next answer
    // says "Connection: close" instead.
    const bool drainNow =
        loop.drained && h2 != http2.end() && now - loop.drainBegan >= std::chrono::seconds(1);
    // A client that neither sends nor takes its answer for the idle limit is let go, answer or
    // not; a draining server waits for answers until its drain time is up. One whose HTTP/1
    // request waits for its store is waited for with it.
    const bool waiting = h2 == http2.end() && f.served && !f.answering;
    const bool quiet = !f.input && f.oldestRequest.count() < 0 && !waiting;
    const bool idleTooLong =
        quiet && ((drainNow && !f.answering) || now - c.lastActivity > idleLimit);
    if (tooSlow || idleTooLong) {
      // Shutting the socket down makes h2o see the end of the stream and close the connection
      // through its own path, wherever in a request it was.
      shutdown(h2o_socket_get_fd(c.sock), SHUT_RDWR);
      c.shut = true;
      metrics.connectionTimedOut();
    } else if (evictable(c, f, now)) {
      ++idle;
      idlest = std::min(idlest, c.lastActivity);
    }
  }
  loop.idle = idle;
  metrics.loopIdle(loop.index, idle);
  loop.idlestSince = idlest.time_since_epoch().count();
  if (heldPastBounds()) shedHeaviest(loop);
  returnFreedMemory();
}

bool httpService::impl::evictIdlest(loopThread& loop) {
  const auto now = steady::now();
  const auto http2 = http2ConnectionsBySocket(loop.ctx);
  const auto wallNow = wallClockNow();
  // The idlest and the next: what is left idle is published again at once, so that the loops
  // accepting next choose by what is true now rather than at the last sweep.
  connection* idlest = nullptr;
  connection* next = nullptr;
  std::int64_t idle = 0;
  // One whose request waits in the kernel is busy: it is marked so and the look taken again, a
  // few times at most (each look is one pass over the loop's connections).
  for (int looks = 0; looks < 4; ++looks) {
    idlest = next = nullptr;
    idle = 0;
    for (connection& c : loop.connections) {
      if (readSinceLastLook(c.sock)) c.lastActivity = now;
      const auto h2 = http2.find(c.sock);
      const flight f = inFlight(c, h2 == http2.end() ? nullptr : h2->second, wallNow, now);
      if (!evictable(c, f, now)) continue;
      ++idle;
      if (idlest == nullptr || c.lastActivity < idlest->lastActivity) {
        next = idlest;
        idlest = &c;
      } else if (next == nullptr || c.lastActivity < next->lastActivity) {
        next = &c;
      }
    }
    if (idlest == nullptr || !unreadInKernel(idlest->sock)) break;
    idlest->lastActivity = now;
    idlest = nullptr;
  }
  loop.idle = std::max<std::int64_t>(idle - 1, 0);
  loop.idlestSince =
      (next != nullptr ? next->lastActivity : steady::time_point::max()).time_since_epoch().count();
  metrics.loopIdle(loop.index, loop.idle);
  if (idlest == nullptr) return false;
  // As the idle limit would close it: a client that sends on it at this moment retries on a
  // new connection, as it must for any kept-alive connection.
  shutdown(h2o_socket_get_fd(idlest->sock), SHUT_RDWR);
  idlest->shut = true;
  idlest->evicted = true;
  ++evicting;
  metrics.connectionEvicted();
  return true;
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

}  // namespace orvale::server
