// Lookups that wait for their quota store without holding up their event loop: the request is
// set aside, the store's answer comes back to the loop that took the request, and the request is
// answered there. Each loop has one lookupResumer.
#pragma once

#define H2O_USE_LIBUV 0
#include <h2o.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "server/handler.h"
#include "server/monotonic_timer.h"

namespace orvale::server {

class lookupResumer {
 public:
  using steady = std::chrono::steady_clock;
  // Puts the answer to `req` on the wire (called on the loop, never for a request that is gone).
  using answerFunc = std::function<void(h2o_req_t* req, const pendingLookup& p, quotaResult quota,
                                        steady::time_point started)>;
  // Tells of a request whose client left while it waited (called on the loop as h2o frees the
  // request, which can still be read): the store's answer, when it comes, is dropped and what it
  // charged is given back.
  using goneFunc =
      std::function<void(h2o_req_t* req, const pendingLookup& p, steady::time_point started)>;

  lookupResumer(serviceHandler& handler, answerFunc answer, goneFunc gone);
  ~lookupResumer();
  lookupResumer(const lookupResumer&) = delete;
  lookupResumer& operator=(const lookupResumer&) = delete;

  // Joins the loop: from now on answers reach it through the context's queue.
  Status open(h2o_context_t& ctx);
  // Sets `req` aside until the store answers or kQuotaDeadline + kQuotaGrace has passed (on the
  // monotonic clock, whatever the wall clock does), when it is answered 503 without waiting
  // longer. The request's stream or connection may close in the meantime: its answer is then
  // dropped and its charge given back.
  void wait(h2o_req_t* req, pendingLookup p, steady::time_point started);
  // Leaves the loop, before its context goes: answers still on their way are dropped.
  void close();

  struct record;
  struct mailbox;

 private:
  void deliver(const std::shared_ptr<record>& rec, quotaResult quota);
  static void onMessages(h2o_multithread_receiver_t* receiver, h2o_linklist_t* messages);
  // Answers 503 to the requests whose time is up, and arms the timer for the next.
  void expire();
  static void onRequestGone(void* guard);

  serviceHandler& handler_;
  answerFunc answer_;
  goneFunc gone_;
  h2o_context_t* ctx_ = nullptr;
  // The waiting requests, by when their time is up (all wait as long, so in the order they came).
  h2o_linklist_t waiting_{};
  monotonicTimer timer_;
  std::optional<steady::time_point> armedAt_;
  std::shared_ptr<mailbox> mailbox_;
};

}  // namespace orvale::server
