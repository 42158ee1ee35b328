#include "server/resume.h"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "server/h2o_private.h"

namespace orvale::server {

// The receiver first, so that the callback finds the resumer from it.
struct receiverSlot {
  h2o_multithread_receiver_t receiver{};
  lookupResumer* owner = nullptr;
};

namespace {
// An answer on its way to a loop.
struct delivery {
  std::shared_ptr<lookupResumer::record> rec;
  quotaResult quota;
};
}  // namespace

// Where the stores' threads leave answers for one loop; shared with every call still out, so
// that an answer arriving after the loop has gone finds a closed box instead of freed memory.
// The answers that arrive before the loop gets to them wait together and wake it once: one
// message per wake-up, whatever the number of answers.
struct lookupResumer::mailbox {
  std::mutex mutex;
  bool open = false;
  receiverSlot slot;
  h2o_multithread_message_t message{};  // sent when the first answer arrives in an empty box
  bool messageSent = false;
  std::vector<delivery> waiting;
  std::vector<delivery> spare;  // the loop's: what it took out of `waiting` last
  std::atomic<std::thread::id> loopThread{};
};

// A record's place in its resumer's list, first in a standard-layout struct so that the list's
// links lead to the record.
struct waitingSlot {
  h2o_linklist_t link{};
  lookupResumer::record* rec = nullptr;
};

struct lookupResumer::record {
  ~record() {
    if (h2o_linklist_is_linked(&waiting.link)) h2o_linklist_unlink(&waiting.link);
  }
  lookupResumer* owner = nullptr;
  h2o_req_t* req = nullptr;  // null once h2o has let go of the request
  pendingLookup lookup;
  steady::time_point started;
  waitingSlot waiting;     // in the resumer's list until answered or gone
  steady::time_point due;  // when it is answered 503 if the store has not answered
  bool answered = false;
  // An HTTP/1.1 connection kept polled for reading while its request waits (see park()).
  h2o_socket_t* parked = nullptr;
  bool calling = false;              // inside submit(), on the loop's thread
  std::optional<quotaResult> early;  // an answer given before submit() returned
  std::weak_ptr<record> self;
};

namespace {

// Kept in the request's memory pool: when h2o frees the request, the record learns of it.
struct requestGuard {
  std::shared_ptr<lookupResumer::record> rec;
};

// While an HTTP/1.1 request is being handled, h2o stops reading its connection, which the event
// loop turns into taking the socket out of epoll; starting to read again for the next request
// puts it back. For a request that waits for the store that is two system calls per request,
// which cost more than the rest of a single lookup's work on a loaded machine. So the socket stays
// polled while the request waits, with reading itself held off (h2o does not touch the input
// buffer, which the request still points into). Should the client send anything meanwhile (a
// pipelined request, or the end of its side of the connection), the socket leaves epoll then.
// Tests: StateSQLite.RequestsPipelinedBehindAWaitingLookupAreAnsweredInOrder.
void onReadableWhileParked(h2o_socket_t* sock, const char*) { h2o_socket_read_stop(sock); }

h2o_socket_t* park(h2o_req_t* req) {
  if (req->version >= 0x200 || req->conn->callbacks->get_socket == nullptr) return nullptr;
  h2o_socket_t* sock = req->conn->callbacks->get_socket(req->conn);
  if (sock == nullptr || h2o_socket_is_reading(sock)) return nullptr;
  h2o_socket_dont_read(sock, 1);
  h2o_socket_read_start(sock, onReadableWhileParked);
  return sock;
}

// Before the answer goes out: the connection's reading is h2o's again. Stopping and starting
// within one turn of the loop costs no system call.
void unpark(lookupResumer::record& rec) {
  if (rec.parked == nullptr) return;
  h2o_socket_dont_read(rec.parked, 0);
  if (h2o_socket_is_reading(rec.parked)) h2o_socket_read_stop(rec.parked);
  rec.parked = nullptr;
}

void post(lookupResumer::mailbox& box, std::shared_ptr<lookupResumer::record> rec,
          quotaResult quota) {
  std::lock_guard<std::mutex> lock(box.mutex);
  // A closed box: the loop has stopped, and its requests with it.
  if (!box.open) return;
  box.waiting.push_back({std::move(rec), std::move(quota)});
  if (!box.messageSent) {
    box.messageSent = true;
    h2o_multithread_send_message(&box.slot.receiver, &box.message);
  }
}

}  // namespace

lookupResumer::lookupResumer(serviceHandler& handler, answerFunc answer, goneFunc gone)
    : handler_(handler),
      answer_(std::move(answer)),
      gone_(std::move(gone)),
      mailbox_(std::make_shared<mailbox>()) {}

lookupResumer::~lookupResumer() = default;

Status lookupResumer::open(h2o_context_t& ctx) {
  if (Status st = timer_.open(ctx.loop, [this] { expire(); }); !st) return st;
  ctx_ = &ctx;
  h2o_linklist_init_anchor(&waiting_);
  mailbox_->slot.owner = this;
  h2o_multithread_register_receiver(ctx.queue, &mailbox_->slot.receiver, onMessages);
  std::lock_guard<std::mutex> lock(mailbox_->mutex);
  mailbox_->open = true;
  return {};
}

void lookupResumer::close() {
  if (ctx_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->open = false;
    mailbox_->waiting.clear();
  }
  h2o_linklist_t* left = undeliveredMessages(mailbox_->slot.receiver);
  while (!h2o_linklist_is_empty(left)) h2o_linklist_unlink(left->next);
  h2o_multithread_unregister_receiver(ctx_->queue, &mailbox_->slot.receiver);
  while (!h2o_linklist_is_empty(&waiting_)) h2o_linklist_unlink(waiting_.next);
  timer_.close();
  ctx_ = nullptr;
}

void lookupResumer::wait(h2o_req_t* req, pendingLookup p, steady::time_point started) {
  auto rec = std::make_shared<record>();
  rec->owner = this;
  rec->req = req;
  rec->lookup = std::move(p);
  rec->started = started;
  rec->self = rec;
  rec->due = steady::now() + kQuotaDeadline + kQuotaGrace;
  auto* guard = static_cast<requestGuard*>(
      h2o_mem_alloc_shared(&req->pool, sizeof(requestGuard), onRequestGone));
  new (guard) requestGuard{rec};
  rec->waiting.rec = rec.get();
  h2o_linklist_insert(&waiting_, &rec->waiting.link);
  // Armed for the first in the list, or earlier: an early wake-up finds nothing due, and arms
  // for the next. So the timer is set about once per wait, not once per request.
  if (!armedAt_) {
    armedAt_ = rec->due;
    timer_.arm(rec->due);
  }

  const auto here = std::this_thread::get_id();
  mailbox_->loopThread.store(here, std::memory_order_relaxed);
  rec->calling = true;
  handler_.submit(rec->lookup, [box = mailbox_, rec, here](quotaResult quota) {
    // The thread is compared first: only the loop's own thread reads `calling`.
    if (std::this_thread::get_id() == here && rec->calling) {
      rec->early = std::move(quota);
      return;
    }
    post(*box, rec, std::move(quota));
  });
  rec->calling = false;
  if (rec->early) {
    quotaResult quota = std::move(*rec->early);
    rec->early.reset();
    deliver(rec, std::move(quota));
    return;
  }
  if (!rec->answered) rec->parked = park(req);
}

void lookupResumer::deliver(const std::shared_ptr<record>& rec, quotaResult quota) {
  if (rec->answered || rec->req == nullptr) {
    // Answered 503 already, since the store took too long, or the client went away while the
    // store worked: nobody gets this answer, so a charge made for it is given back.
    if (quota && !rec->lookup.call.peek && rec->lookup.call.addresses > 0) {
      handler_.refund(rec->lookup);
    }
    rec->answered = true;
    return;
  }
  rec->answered = true;
  if (h2o_linklist_is_linked(&rec->waiting.link)) h2o_linklist_unlink(&rec->waiting.link);
  unpark(*rec);
  answer_(rec->req, rec->lookup, std::move(quota), rec->started);
}

void lookupResumer::onMessages(h2o_multithread_receiver_t* receiver, h2o_linklist_t* messages) {
  lookupResumer* self = reinterpret_cast<receiverSlot*>(receiver)->owner;
  // The box's one message; unlinked before the box may send it again.
  while (!h2o_linklist_is_empty(messages)) h2o_linklist_unlink(messages->next);
  mailbox& box = *self->mailbox_;
  {
    std::lock_guard<std::mutex> lock(box.mutex);
    box.spare.swap(box.waiting);
    box.messageSent = false;
  }
  for (auto& d : box.spare) self->deliver(d.rec, std::move(d.quota));
  box.spare.clear();
}

void lookupResumer::expire() {
  armedAt_.reset();
  const auto now = steady::now();
  while (!h2o_linklist_is_empty(&waiting_)) {
    record* rec = reinterpret_cast<waitingSlot*>(waiting_.next)->rec;
    if (rec->due > now) {
      armedAt_ = rec->due;
      timer_.arm(rec->due);
      return;
    }
    h2o_linklist_unlink(&rec->waiting.link);
    auto keep = rec->self.lock();
    if (!keep || rec->answered) continue;
    rec->answered = true;
    if (rec->req == nullptr) continue;
    unpark(*rec);
    answer_(rec->req, rec->lookup,
            std::unexpected(storeUnavailable("quota store did not answer in time")), rec->started);
  }
}

void lookupResumer::onRequestGone(void* p) {
  auto* guard = static_cast<requestGuard*>(p);
  record& rec = *guard->rec;
  if (!rec.answered && rec.req != nullptr) rec.owner->gone_(rec.req, rec.lookup, rec.started);
  rec.req = nullptr;
  rec.parked = nullptr;  // the connection may be going with it
  if (h2o_linklist_is_linked(&rec.waiting.link)) h2o_linklist_unlink(&rec.waiting.link);
  guard->~requestGuard();
}

}  // namespace orvale::server
