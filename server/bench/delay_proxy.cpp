// A TCP proxy on loopback that holds every chunk for half the given round trip in each
// direction, so that a server behind it looks that far away (this kernel has no netem).
//
//   delay_proxy LISTEN_PORT TARGET_PORT ROUND_TRIP_MS
//
// Prints "ready" once it listens. Order on each connection is kept: every chunk waits the same
// time. One thread and epoll, so that the proxy adds its delay and little else; a benchmark
// helper, built by the script that uses it (server/bench/stores.sh).
//
// A timer wakes the thread late, on this virtual machine by about 40 µs, which each chunk would pay
// in both directions on top of the delay asked for. So the proxy learns how late its timer goes
// off (a running average, at most kMostLate) and sets it that much before a chunk is due.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// The most that the timer is set before a chunk is due.
constexpr steady::duration kMostLate = std::chrono::microseconds(100);

struct chunk {
  steady::time_point due;
  std::string bytes;
  std::size_t sent = 0;
};

// One direction of a proxied connection: what was read from `from` waits, then goes to `to`.
struct direction {
  int from = -1, to = -1;
  std::deque<chunk> held;
  bool eof = false;  // `from` has closed; `to` is shut once `held` is empty
};

struct proxied {
  direction up, down;  // client to server, server to client
  bool closed = false;
};

int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

int connectTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: delay_proxy LISTEN_PORT TARGET_PORT ROUND_TRIP_MS\n");
    return 2;
  }
  const int target = std::atoi(argv[2]);
  const auto delay = std::chrono::duration_cast<steady::duration>(
      std::chrono::duration<double, std::milli>(std::atof(argv[3]) / 2));
  const int listener = listenOn(std::atoi(argv[1]));
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  // Wakes the loop when the next held chunk is due (epoll's milliseconds are too coarse).
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  ev.data.fd = timer;
  epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);
  std::unordered_map<int, std::shared_ptr<proxied>> byFd;
  std::vector<std::shared_ptr<proxied>> links;
  std::puts("ready");
  std::fflush(stdout);

  const auto drop = [&](proxied& l) {
    if (l.closed) return;
    l.closed = true;
    for (const int fd : {l.up.from, l.down.from}) {
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      byFd.erase(fd);
      close(fd);
    }
  };
  // How much before a chunk is due the timer is set: how late it has been going off.
  steady::duration early{0};
  // Writes what is due; false when the connection is gone.
  const auto flush = [&](direction& p, steady::time_point now) {
    while (!p.held.empty() && p.held.front().due - early <= now) {
      chunk& c = p.held.front();
      const ssize_t n = send(p.to, c.bytes.data() + c.sent, c.bytes.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;  // the kernel's buffer is full: later
      c.sent += static_cast<std::size_t>(n);
      if (c.sent < c.bytes.size()) return true;
      p.held.pop_front();
    }
    if (p.eof && p.held.empty()) shutdown(p.to, SHUT_WR);
    return true;
  };

  std::vector<epoll_event> events(64);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    // Sleep until the next chunk is due (steady_clock is CLOCK_MONOTONIC); a write that waits
    // for room in the kernel's buffer is tried again a millisecond later.
    auto next = steady::time_point::max();
    for (const auto& l : links) {
      for (const direction* p : {&l->up, &l->down}) {
        if (p->held.empty()) continue;
        const chunk& c = p->held.front();
        next = std::min(next,
                        c.sent > 0 ? steady::now() + std::chrono::milliseconds(1) : c.due - early);
      }
    }
    itimerspec when{};
    if (next != steady::time_point::max()) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch());
      when.it_value.tv_sec = std::max<long>(ns.count() / 1'000'000'000, 0);
      when.it_value.tv_nsec = ns.count() % 1'000'000'000;
      if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr);
    const bool ahead = next != steady::time_point::max() && next > steady::now();
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    const auto now = steady::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == timer) {
        std::uint64_t expired = 0;
        (void)read(timer, &expired, sizeof expired);
        // A wake later than kMostLate is the machine being busy, not the timer: counted as that.
        if (ahead) {
          early = (early * 7 + std::clamp<steady::duration>(now - next, {}, kMostLate)) / 8;
        }
        continue;
      }
      if (fd == listener) {
        const int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = connectTo(target);
        if (server < 0) {
          close(client);
          continue;
        }
        const int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto l = std::make_shared<proxied>();
        l->up.from = l->down.to = client;
        l->up.to = l->down.from = server;
        for (const int s : {client, server}) {
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.fd = s;
          epoll_ctl(ep, EPOLL_CTL_ADD, s, &e);
          byFd[s] = l;
        }
        links.push_back(std::move(l));
        continue;
      }
      auto it = byFd.find(fd);
      if (it == byFd.end()) continue;
      proxied& l = *it->second;
      direction& p = fd == l.up.from ? l.up : l.down;
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        p.held.push_back({now + delay, std::string(buffer.data(), static_cast<std::size_t>(got))});
      } else if (got == 0 || errno != EAGAIN) {
        p.eof = true;
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      }
    }
    const auto later = steady::now();
    for (auto& l : links) {
      if (!flush(l->up, later) || !flush(l->down, later)) drop(*l);
      if (l->up.eof && l->down.eof && l->up.held.empty() && l->down.held.empty()) drop(*l);
    }
    std::erase_if(links, [](const auto& l) { return l->closed; });
  }
}
