// What the service assumes about h2o's event-loop plumbing, checked on a real loop and context:
// an h2o upgrade that breaks one of these fails here, not as a leak or a crash at shutdown.
// (The assumptions about HTTP/1 and HTTP/2 connections are checked against the running server
// by operations_test.cpp; lib/server/h2o_private.cpp names which test covers which.)
#include "server/h2o_private.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvale::server {
namespace {

struct loopFixture : ::testing::Test {
  loopFixture() {
    h2o_config_init(&config);
    h2o_config_register_host(&config, h2o_iovec_init(H2O_STRLIT("default")), 65535);
    loop = h2o_evloop_create();
    h2o_context_init(&ctx, loop, &config);
  }
  ~loopFixture() override {
    h2o_context_dispose(&ctx);
    h2o_evloop_destroy(loop);
    h2o_config_dispose(&config);
  }
  h2o_globalconf_t config{};
  h2o_evloop_t* loop = nullptr;
  h2o_context_t ctx{};
};

struct mailbox {
  h2o_multithread_receiver_t receiver{};  // first: the callback finds the mailbox from it
  std::vector<h2o_multithread_message_t*> received;
};

void onMessages(h2o_multithread_receiver_t* receiver, h2o_linklist_t* messages) {
  auto* box = reinterpret_cast<mailbox*>(receiver);
  while (!h2o_linklist_is_empty(messages)) {
    auto* m = reinterpret_cast<h2o_multithread_message_t*>(messages->next);
    h2o_linklist_unlink(&m->link);
    box->received.push_back(m);
  }
}

using H2oPrivate = loopFixture;

// A loop that closes takes what was sent to it and not yet received from the receiver's list;
// once the loop has run, the messages went to the callback and the list is empty.
TEST_F(H2oPrivate, UndeliveredMessagesAreTheOnesNotYetReceived) {
  mailbox box;
  h2o_multithread_register_receiver(ctx.queue, &box.receiver, onMessages);
  h2o_multithread_message_t first{}, second{}, third{};
  h2o_multithread_send_message(&box.receiver, &first);
  h2o_multithread_send_message(&box.receiver, &second);

  h2o_linklist_t* left = undeliveredMessages(box.receiver);
  ASSERT_FALSE(h2o_linklist_is_empty(left));
  EXPECT_EQ(left->next, &first.link);
  EXPECT_EQ(left->next->next, &second.link);
  EXPECT_EQ(left->next->next->next, left);

  // The callback is given them on the loop, in order.
  for (int i = 0; i < 50 && box.received.size() < 2; ++i) h2o_evloop_run(loop, 10);
  ASSERT_EQ(box.received.size(), 2u);
  EXPECT_EQ(box.received[0], &first);
  EXPECT_EQ(box.received[1], &second);
  EXPECT_TRUE(h2o_linklist_is_empty(undeliveredMessages(box.receiver)));

  // One sent after the loop last ran is there, and must be taken before the receiver goes
  // (h2o refuses to unregister a receiver with messages left).
  h2o_multithread_send_message(&box.receiver, &third);
  left = undeliveredMessages(box.receiver);
  ASSERT_FALSE(h2o_linklist_is_empty(left));
  EXPECT_EQ(left->next, &third.link);
  h2o_linklist_unlink(&third.link);
  h2o_multithread_unregister_receiver(ctx.queue, &box.receiver);
}

// Asking a context to shut down leaves HTTP/2's graceful-shutdown timer linked; the loop must
// cancel it before disposing of the context, or the timer fires into freed memory.
TEST_F(H2oPrivate, GracefulShutdownLeavesATimerToCancel) {
  EXPECT_FALSE(gracefulShutdownTimerPending(ctx));
  h2o_context_request_shutdown(&ctx);
  EXPECT_TRUE(gracefulShutdownTimerPending(ctx));
  cancelGracefulShutdownTimer(ctx);
  EXPECT_FALSE(gracefulShutdownTimerPending(ctx));
}

}  // namespace
}  // namespace orvale::server
