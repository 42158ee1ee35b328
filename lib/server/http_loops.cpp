// The event loops: each one's h2o context, the connections it accepts, and the hand-over of
// new connections to the loop with the fewest.
#define H2O_USE_LIBUV 0
#include <fcntl.h>
#include <h2o.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <future>

#include "server/http_impl.h"

namespace orvale::server {

void onClose(void* data) {
  auto* c = static_cast<connection*>(data);
  loopThread* loop = c->owner;
  if (c->resets.spent) loop->server->metrics.resetBudgetSpent();
  if (c->evicted) --loop->server->evicting;
  if (c->slot) loop->server->slots.give(*c->slot);
  loop->server->metrics.connectionClosed();
  loop->server->metrics.loopConnectionsChanged(loop->index, -1);
  loop->connections.erase(c->self);
}

connection* connectionOf(h2o_socket_t* sock) {
  if (sock == nullptr || sock->on_close.cb != onClose) return nullptr;
  return static_cast<connection*>(sock->on_close.data);
}

resetBudget* budgetOf(h2o_socket_t* sock) {
  connection* c = connectionOf(sock);
  return c != nullptr ? &c->resets : nullptr;
}

namespace {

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

}  // namespace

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
  if (Status st = loop.resumer->open(loop.ctx); !st) return st;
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
  // On the monotonic clock, so that a clock set back holds up no time limit (h2o's own timers,
  // behind these, follow the wall clock).
  if (Status st = loop.sweepTimer.open(loop.evloop,
                                       [this, &loop] {
                                         sweep(loop);
                                         loop.sweepTimer.arm(steady::now() + kSweepEvery);
                                       });
      !st) {
    return st;
  }
  loop.sweepTimer.arm(steady::now() + kSweepEvery);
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

void httpService::impl::accept(loopThread& loop, std::size_t index, h2o_socket_t* listenSock) {
  for (int n = 0; n < kAcceptBurst; ++n) {
    h2o_socket_t* sock = h2o_evloop_socket_accept(listenSock);
    if (sock == nullptr) return;
    const bool operationsOnly = listeners[index].operationsOnly;
    const std::optional<address> slot = slotFor(sock, operationsOnly);
    // Past the limits a connection is turned away at once rather than queued.
    if (slot && !slots.take(*slot)) {
      metrics.connectionOverAddressLimit();
      turnAway(index, h2o_socket_get_fd(sock));
      h2o_socket_close(sock);
      continue;
    }
    const std::size_t cap = settings.maxConnections + (operationsOnly ? kOperationsConnections : 0);
    // At the cap a new connection takes the place of the connection idle longest, on whichever
    // loop serves it: an idle one costs its client only a reconnect, while a refusal would cost
    // the newcomer its request. The operations listener has room of its own instead.
    const bool full =
        metrics.openConnections() - evicting - placing >= static_cast<std::int64_t>(cap);
    std::size_t looked = 0;
    loopThread* target = !full            ? &quietestLoop(loop)
                         : operationsOnly ? nullptr
                                          : roomAtCap(loop, looked);
    if (target == nullptr) {
      if (slot) slots.give(*slot);
      metrics.connectionRefused();
      turnAway(index, h2o_socket_get_fd(sock));
      h2o_socket_close(sock);
      continue;
    }
    metrics.connectionOpened();
    // The kernel hands a burst of new connections to whichever loop wakes first; each goes to
    // the loop with the fewest instead, so that every core gets its share of the work.
    if (target != &loop && handOver(*target, index, sock, slot, full, looked)) continue;
    metrics.loopConnectionsChanged(loop.index, 1);
    serveAccepted(loop, index, sock, slot);
  }
}

std::optional<address> httpService::impl::slotFor(h2o_socket_t* sock, bool operationsOnly) const {
  if (operationsOnly || !slots.limited()) return std::nullopt;
  sockaddr_storage peer{};
  if (h2o_socket_getpeername(sock, reinterpret_cast<sockaddr*>(&peer)) == 0) return std::nullopt;
  const std::optional<address> from = addressOf(reinterpret_cast<const sockaddr*>(&peer));
  if (!from) return std::nullopt;
  // A proxy's connections carry many clients; each is counted by what it asks, not here.
  for (const network& n : settings.trustedProxies) {
    if (n.holds(*from)) return std::nullopt;
  }
  return clientKey(*from);
}

loopThread* httpService::impl::roomAtCap(loopThread& loop, std::size_t& looked) {
  loopThread* target = claimIdle();
  // The counts lag behind a burst of newcomers (they are claimed at once, published again only
  // as the loops get to their hand-overs): then this loop's own connections, as they are now,
  // are the ones to look at.
  if (target == nullptr || target == &loop) target = evictIdlest(loop) ? &loop : nullptr;
  // Nothing idle here either: the other loops look in turn, as they are now.
  if (target == nullptr && loops.size() > 1) {
    target = loops[(loop.index + 1) % loops.size()].get();
    looked = 1;
  }
  return target;
}

loopThread* httpService::impl::claimIdle() {
  // Each loop publishes what it found idle at its last sweep; the claim is a promise it may
  // find broken (the connection became busy), and then the newcomer is turned away.
  for (std::size_t tries = 0; tries < loops.size(); ++tries) {
    loopThread* best = nullptr;
    for (const auto& l : loops) {
      if (l->idle.load() > 0 && (best == nullptr || l->idlestSince < best->idlestSince)) {
        best = l.get();
      }
    }
    if (best == nullptr) return nullptr;
    std::int64_t left = best->idle.load();
    while (left > 0 && !best->idle.compare_exchange_weak(left, left - 1)) {
    }
    if (left > 0) return best;
  }
  return nullptr;
}

void httpService::impl::turnAway(std::size_t index, int fd) {
  if (listeners[index].tls) return;
  static constexpr std::string_view busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 5\r\nRetry-After: 1\r\nConnection: close\r\n\r\nbusy\n";
  (void)::send(fd, busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

bool httpService::impl::handOver(loopThread& target, std::size_t index, h2o_socket_t* sock,
                                 std::optional<address> slot, bool evict, std::size_t looked) {
  std::lock_guard<std::mutex> hold(handoffMutex);
  if (!handoffsOpen) return false;
  metrics.loopConnectionsChanged(target.index, 1);
  auto* given = new handoff{};
  given->listener = index;
  given->slot = slot;
  given->evict = evict;
  given->looked = looked;
  if (evict) ++placing;
  h2o_socket_export(sock, &given->socket);  // closes `sock`, keeps its descriptor open
  h2o_multithread_send_message(&target.handoffs.receiver, &given->message);
  return true;
}

bool httpService::impl::passOn(loopThread& from, handoff* given) {
  if (given->looked + 1 >= loops.size()) return false;
  std::lock_guard<std::mutex> hold(handoffMutex);
  if (!handoffsOpen) return false;
  loopThread& next = *loops[(from.index + 1) % loops.size()];
  metrics.loopConnectionsChanged(from.index, -1);
  metrics.loopConnectionsChanged(next.index, 1);
  ++given->looked;
  h2o_multithread_send_message(&next.handoffs.receiver, &given->message);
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
    const bool noRoom = given->evict && !stopping && !evictIdlest(loop);
    if (noRoom && passOn(loop, given)) continue;
    if (given->evict) --placing;
    if (stopping || noRoom) {
      // The loop is closing everything, or what was idle here when the connection was given is
      // busy now: close this too, as a refusal would.
      if (noRoom) {
        metrics.connectionRefused();
        turnAway(given->listener, given->socket.fd);
      }
      h2o_socket_dispose_export(&given->socket);
      metrics.loopConnectionsChanged(loop.index, -1);
      metrics.connectionClosed();
      if (given->slot) slots.give(*given->slot);
    } else {
      // Handed over before the drain began, it may arrive after this loop closed its listening
      // descriptors. It is served all the same (HTTP/1.1 answers say "Connection: close"): its
      // client may have sent a request already. The drain waits for it, as it counts as open.
      serveAccepted(loop, given->listener, h2o_socket_import(loop.evloop, &given->socket),
                    given->slot);
    }
    delete given;
  }
}

void httpService::impl::serveAccepted(loopThread& loop, std::size_t index, h2o_socket_t* sock,
                                      std::optional<address> slot) {
  loop.connections.emplace_back();
  connection& c = loop.connections.back();
  c.owner = &loop;
  c.sock = sock;
  c.self = std::prev(loop.connections.end());
  c.lastActivity = steady::now();
  c.operationsOnly = listeners[index].operationsOnly;
  c.slot = slot;
  sock->on_close.cb = onClose;
  sock->on_close.data = &c;
  h2o_accept_ctx_t& accept = loop.acceptContexts[index];
  // The context in use when the connection began stays with it (OpenSSL counts references),
  // so a reload never pulls a certificate from under a handshake.
  const sslContext tlsNow = listeners[index].tls ? tls.load() : nullptr;
  accept.ssl_ctx = tlsNow.get();
  h2o_accept(&accept, sock);
}

loopThread& httpService::impl::loopOf(h2o_req_t* req) {
  for (const auto& l : loops) {
    if (&l->ctx == req->conn->ctx) return *l;
  }
  // Every request comes from a context of one of the loops.
  std::abort();
}

Status httpService::start() {
  impl& s = *impl_;
  if (Status st = s.freed.start(); !st) return st;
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

bool httpService::drained() const {
  return impl_->loopsDrained.load() == impl_->loops.size() && impl_->metrics.openConnections() == 0;
}

void httpService::stop() {
  impl& s = *impl_;
  s.closeHandoffs();
  s.stopping = true;
  for (auto& loop : s.loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  s.loops.clear();
  s.freed.stop();
}

}  // namespace orvale::server
