// The parts of the HTTP layer that its files share: the server's state, its loops and their
// connections. Private to lib/server/http*.cpp; the rest of the service sees http.h only.
#pragma once

#include "server/http.h"

#define H2O_USE_LIBUV 0
#include <h2o.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "server/address.h"
#include "server/freed_memory.h"
#include "server/h2_guard.h"
#include "server/monotonic_timer.h"
#include "server/resume.h"
#include "server/shares.h"
#include "server/slots.h"

namespace orvale::server {

using steady = std::chrono::steady_clock;

// How often each loop's watchdog looks at its connections, and how long a loop waits for events
// before it looks at the flags that drain() and stop() set.
constexpr std::chrono::milliseconds kSweepEvery{250};
constexpr std::int32_t kFlagPollMillis = 100;
// The longest request path a log line holds.
constexpr std::size_t kLoggedPathBytes = 1024;
// How many request bodies' worth of unfinished HTTP/2 requests one connection may hold.
constexpr std::size_t kUnfinishedBodies = 4;
// How long a connection must have had nothing in flight before it may be closed to make room
// for a new one at the connection cap.
constexpr std::chrono::milliseconds kEvictableIdle{250};
// Up to this many connections are accepted per readiness event, so that one busy listener
// cannot starve the connections already open.
constexpr int kAcceptBurst = 16;
// A loop under pressure looks for connections to shed at most this often; what it sheds takes
// a moment to be freed, and the counts fall only then.
constexpr auto kShedEvery = std::chrono::milliseconds(10);
// Freed memory is handed back to the system (freed_memory.h) once this many connections and held
// streams have gone since the last time, and at most once a second.
constexpr std::int64_t kTrimAfter = 1024;
constexpr auto kTrimEvery = std::chrono::seconds(1);

using sslContext = std::shared_ptr<SSL_CTX>;

struct listener {
  listenAddress where;
  int fd = -1;
  int port = 0;
  bool operationsOnly = false;
  bool tls = false;
};

struct connection;
struct loopThread;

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
  std::optional<address> slot;  // the client's per-address slot, taken when it was accepted
  bool evict = false;           // taken at the cap: the receiver closes its idlest connection
  std::size_t looked = 0;       // loops that found nothing idle for it so far
};

// One event-loop thread with its h2o context and the connections it serves.
struct loopThread {
  httpService::impl* server = nullptr;
  h2o_evloop_t* evloop = nullptr;
  h2o_context_t ctx{};
  std::vector<h2o_socket_t*> listenSockets;
  std::vector<h2o_accept_ctx_t> acceptContexts;
  std::list<connection> connections;
  monotonicTimer sweepTimer;  // the watchdog's, every kSweepEvery
  handoffReceiver handoffs;
  std::unique_ptr<lookupResumer> resumer;  // lookups waiting for the quota store
  std::size_t index = 0;                   // its place in the server's loops and in the metrics
  bool drained = false;
  steady::time_point drainBegan;
  // What the last sweep found idle (see evictable()): how many, and since when the idlest was,
  // for the loops that accept at the cap. A loop that picks this one takes one from `idle`.
  std::atomic<std::int64_t> idle{0};
  std::atomic<steady::rep> idlestSince{0};
  steady::time_point lastShed;
  std::thread thread;
};

struct connection {
  loopThread* owner = nullptr;
  h2o_socket_t* sock = nullptr;
  std::list<connection>::iterator self;
  steady::time_point lastActivity;
  std::optional<steady::time_point> pendingSince;
  bool shut = false;
  bool evicted = false;         // closed to make room for a new connection at the cap
  bool operationsOnly = false;  // came in on the operations (metrics) listener
  std::optional<address> slot;  // its client's per-address slot, given back when it closes
  // Requests h2o has handed to the service and not freed yet: whole, however long their answer
  // takes. Shared with a mark in each request's memory, which counts it down as h2o frees it.
  std::shared_ptr<std::size_t> requestsIn = std::make_shared<std::size_t>(0);
  resetBudget resets;  // HTTP/2 only
  // HTTP/2 answers built and not yet wholly sent: their bytes and streams, and when an answer
  // last finished (or the first began to wait); and the answer bytes wholly delivered.
  std::size_t unsent = 0;
  std::size_t held = 0;
  std::size_t delivered = 0;
  steady::time_point unsentMoved;
  // HTTP/2 requests still arriving, by stream id, and since when by the monotonic clock.
  std::vector<std::pair<std::uint32_t, steady::time_point>> arrivingSince;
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
  std::atomic<std::size_t> loopsDrained{0};  // loops whose listening descriptors are closed
  std::atomic<bool> stopping{false};
  bool started = false;
  addressSlots slots;
  // Connections closed to make room at the cap that h2o has not finished closing: they no
  // longer count against it.
  std::atomic<std::int64_t> evicting{0};
  // Newcomers handed to another loop to take the place of an idle connection there, on their
  // way: each is matched by a connection closed, or is turned away.
  std::atomic<std::int64_t> placing{0};
  // Closed when the server drains or stops, so that no loop is handed a connection while it
  // shuts down.
  std::mutex handoffMutex;
  bool handoffsOpen = true;
  clientShares shares;  // HTTP/2 answers held, by client
  // The open connections plus held streams at their highest since freed memory was last
  // handed back, and when that was.
  std::atomic<std::int64_t> trimPeak{0};
  std::atomic<steady::rep> lastTrim{0};
  freedMemory freed;

  impl(httpSettings s, serviceHandler& h, metricsRegistry& m, logWriter& l)
      : settings(std::move(s)),
        handler(h),
        metrics(m),
        log(l),
        slots(settings.maxConnectionsPerAddress) {}

  void configure();
  Status openLoop(loopThread& loop);
  void runLoop(loopThread& loop);
  void beginDrain(loopThread& loop);
  void closeEverything(loopThread& loop);
  void sweep(loopThread& loop);
  void accept(loopThread& loop, std::size_t listenerIndex, h2o_socket_t* listenSock);
  loopThread& quietestLoop(loopThread& own);
  // The client slot a new connection takes: none for the operations listener, for a trusted
  // proxy's connection, or without a per-address limit.
  std::optional<address> slotFor(h2o_socket_t* sock, bool operationsOnly) const;
  // The loop whose idlest connection has been idle longest, with one of its idle ones
  // claimed; nullptr when the last sweeps found none idle anywhere.
  loopThread* claimIdle();
  // Where a connection accepted by `loop` at the cap goes: the loop that closed (this one) or
  // will close (another, told by the hand-over) an idle connection to make room for it; nullptr
  // when there is none. `looked` is set to the loops that have looked already.
  loopThread* roomAtCap(loopThread& loop, std::size_t& looked);
  // Closes the loop's connection idle longest, to make room for a new one; false when it has
  // none idle.
  bool evictIdlest(loopThread& loop);
  // Closes a connection that is not served (past a limit): a plain one gets a 503 it can read.
  void turnAway(std::size_t listenerIndex, int fd);
  // Gives an accepted connection to `target`; false once the loops are shutting down.
  bool handOver(loopThread& target, std::size_t listenerIndex, h2o_socket_t* sock,
                std::optional<address> slot, bool evict, std::size_t looked = 0);
  // Passes a connection that needs room, which `from` has none for, on to the next loop; false
  // once every loop has looked, or the loops are shutting down.
  bool passOn(loopThread& from, handoff* given);
  void closeHandoffs();
  void serveAccepted(loopThread& loop, std::size_t listenerIndex, h2o_socket_t* sock,
                     std::optional<address> slot);
  void receiveHandoffs(loopThread& loop, h2o_linklist_t* messages);
  int serve(h2o_req_t* req);
  // Notes a request that has wholly arrived on its connection (see connection::requestsIn).
  void requestIn(h2o_req_t* req, steady::time_point now);
  void sendAnswer(h2o_req_t* req, const httpResponse& r, steady::time_point started);
  void lookupAbandoned(h2o_req_t* req, const pendingLookup& p, steady::time_point started);
  void answerLookup(h2o_req_t* req, const pendingLookup& p, quotaResult quota,
                    steady::time_point started);
  loopThread& loopOf(h2o_req_t* req);
  // Whether an HTTP/2 request's connection, or its client, holds its share of answers waiting
  // for flow-control window (see kConnectionStreams).
  bool overShare(h2o_req_t* req);
  // Refuses such a request's stream with REFUSED_STREAM, logging `r` as its answer, without body.
  void refuseUnsent(h2o_req_t* req, httpResponse r, steady::duration took);
  // Whether the process holds more answers waiting for window than kUnsentTotal or
  // kTotalStreams.
  bool heldPastBounds() const {
    return metrics.unsentBytes() > static_cast<std::int64_t>(kUnsentTotal) ||
           metrics.unsentStreams() > static_cast<std::int64_t>(kTotalStreams);
  }
  // Past those bounds, closes the loop's connections that hold the
  // most and have had the least delivered, until the loop holds its part of kShedTarget.
  void shedHeaviest(loopThread& loop);
  // Hands freed memory back to the system after a crowd of connections or streams has gone.
  void returnFreedMemory();
  // The client a request counts against: its peer, or behind trusted proxies the client they
  // name, by clientKey.
  address clientOf(h2o_req_t* req) const;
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

inline std::string_view view(h2o_iovec_t v) { return {v.base, v.len}; }
// The port of a bound or peer address.
int portOf(const sockaddr* sa);
// The connection's on_close callback: the mark of a socket the loops serve.
void onClose(void* data);
// The connection that `sock` carries, or nullptr for a socket not (or no longer) served.
connection* connectionOf(h2o_socket_t* sock);
// The socket of the request's connection, or nullptr.
h2o_socket_t* socketOf(h2o_req_t* req);

}  // namespace orvale::server
