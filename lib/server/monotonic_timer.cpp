#include "server/monotonic_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace orvale::server {

Status monotonicTimer::open(h2o_evloop_t* loop, std::function<void()> fired) {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return cli::fail(std::string("timerfd: ") + std::strerror(errno));
  fired_ = std::move(fired);
  sock_ = h2o_evloop_socket_create(loop, fd, H2O_SOCKET_FLAG_DONT_READ);
  sock_->data = this;
  h2o_socket_read_start(sock_, onReadable);
  return {};
}

void monotonicTimer::arm(steady::time_point at) {
  if (sock_ == nullptr) return;
  // Relative rather than absolute: libfaketime, which the clock tests run the service under,
  // shifts absolute timerfd times by its wall-clock offset even on the monotonic clock. All
  // zeroes would disarm it: a moment passed is armed as the next nanosecond.
  const auto ns = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at - steady::now()).count(), 1);
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  due.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // Cannot fail for a valid descriptor and time.
  (void)timerfd_settime(h2o_socket_get_fd(sock_), 0, &due, nullptr);
}

void monotonicTimer::close() {
  if (sock_ == nullptr) return;
  h2o_socket_read_stop(sock_);
  h2o_socket_close(sock_);
  sock_ = nullptr;
}

void monotonicTimer::onReadable(h2o_socket_t* sock, const char* err) {
  if (err != nullptr) return;
  // h2o only tells (the socket does not read): the count of expiries is taken here, or the
  // descriptor stays readable and the loop spins on it until the timer is armed again.
  std::uint64_t expiries = 0;
  if (::read(h2o_socket_get_fd(sock), &expiries, sizeof expiries) != sizeof expiries) return;
  static_cast<monotonicTimer*>(sock->data)->fired_();
}

}  // namespace orvale::server
