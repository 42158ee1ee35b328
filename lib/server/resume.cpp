#include "server/resume.h"

#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace orvale::server {

// The receiver first, so that the callback finds the resumer from it.
struct receiverSlot {
  h2o_multithread_receiver_t receiver{};
  lookupResumer* owner = nullptr;
};

// Where the stores' threads leave answers for one loop; shared with every call still out, so
// that an answer arriving after the loop has gone finds a closed box instead of freed memory.
struct lookupResumer::mailbox {
  std::mutex mutex;
  bool open = false;
  receiverSlot slot;
  std::atomic<std::thread::id> loopThread{};
};

// The deadline timer's entry, first in a standard-layout struct so its callback finds the record.
struct timerSlot {
  h2o_timeout_entry_t entry{};
  lookupResumer::record* rec = nullptr;
};

struct lookupResumer::record {
  lookupResumer* owner = nullptr;
  h2o_req_t* req = nullptr;  // null once h2o has let go of the request
  pendingLookup lookup;
  steady::time_point started;
  timerSlot timer;
  bool answered = false;
  bool calling = false;              // inside submit(), on the loop's thread
  std::optional<quotaResult> early;  // an answer given before submit() returned
  std::weak_ptr<record> self;
};

namespace {

// An answer on its way to a loop; standard layout, so the receiver's list can be walked.
struct delivery {
  h2o_multithread_message_t message{};
  void* body = nullptr;
};

struct deliveryBody {
  std::shared_ptr<lookupResumer::record> rec;
  quotaResult quota;
};

// Kept in the request's memory pool: when h2o frees the request, the record learns of it.
struct requestGuard {
  std::shared_ptr<lookupResumer::record> rec;
};

void post(lookupResumer::mailbox& box, std::shared_ptr<lookupResumer::record> rec,
          quotaResult quota) {
  std::lock_guard<std::mutex> lock(box.mutex);
  // A closed box: the loop has stopped, and its requests with it.
  if (!box.open) return;
  auto* d = new delivery{};
  d->body = new deliveryBody{std::move(rec), std::move(quota)};
  h2o_multithread_send_message(&box.slot.receiver, &d->message);
}

}  // namespace

lookupResumer::lookupResumer(serviceHandler& handler, answerFunc answer, goneFunc gone)
    : handler_(handler),
      answer_(std::move(answer)),
      gone_(std::move(gone)),
      mailbox_(std::make_shared<mailbox>()) {}

lookupResumer::~lookupResumer() = default;

void lookupResumer::open(h2o_context_t& ctx) {
  ctx_ = &ctx;
  h2o_timeout_init(ctx.loop, &timeout_, (kQuotaDeadline + kQuotaGrace).count());
  mailbox_->slot.owner = this;
  h2o_multithread_register_receiver(ctx.queue, &mailbox_->slot.receiver, onMessages);
  std::lock_guard<std::mutex> lock(mailbox_->mutex);
  mailbox_->open = true;
}

void lookupResumer::close() {
  if (ctx_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->open = false;
  }
  h2o_linklist_t* left = &mailbox_->slot.receiver._messages;
  while (!h2o_linklist_is_empty(left)) {
    auto* d = reinterpret_cast<delivery*>(left->next);
    h2o_linklist_unlink(&d->message.link);
    delete static_cast<deliveryBody*>(d->body);
    delete d;
  }
  h2o_multithread_unregister_receiver(ctx_->queue, &mailbox_->slot.receiver);
  while (!h2o_linklist_is_empty(&timeout_._entries)) {
    h2o_timeout_unlink(H2O_STRUCT_FROM_MEMBER(h2o_timeout_entry_t, _link, timeout_._entries.next));
  }
  h2o_timeout_dispose(ctx_->loop, &timeout_);
  ctx_ = nullptr;
}

void lookupResumer::wait(h2o_req_t* req, pendingLookup p, steady::time_point started) {
  auto rec = std::make_shared<record>();
  rec->owner = this;
  rec->req = req;
  rec->lookup = std::move(p);
  rec->started = started;
  rec->self = rec;
  rec->timer.rec = rec.get();
  rec->timer.entry.cb = onTimeout;
  auto* guard = static_cast<requestGuard*>(
      h2o_mem_alloc_shared(&req->pool, sizeof(requestGuard), onRequestGone));
  new (guard) requestGuard{rec};
  h2o_timeout_link(ctx_->loop, &timeout_, &rec->timer.entry);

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
  }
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
  if (h2o_timeout_is_linked(&rec->timer.entry)) h2o_timeout_unlink(&rec->timer.entry);
  answer_(rec->req, rec->lookup, std::move(quota), rec->started);
}

void lookupResumer::onMessages(h2o_multithread_receiver_t* receiver, h2o_linklist_t* messages) {
  lookupResumer* self = reinterpret_cast<receiverSlot*>(receiver)->owner;
  while (!h2o_linklist_is_empty(messages)) {
    auto* d = reinterpret_cast<delivery*>(messages->next);
    h2o_linklist_unlink(&d->message.link);
    std::unique_ptr<deliveryBody> body(static_cast<deliveryBody*>(d->body));
    delete d;
    self->deliver(body->rec, std::move(body->quota));
  }
}

void lookupResumer::onTimeout(h2o_timeout_entry_t* entry) {
  record* rec = reinterpret_cast<timerSlot*>(entry)->rec;
  auto keep = rec->self.lock();
  if (!keep || rec->answered) return;
  rec->answered = true;
  if (rec->req == nullptr) return;
  rec->owner->answer_(rec->req, rec->lookup,
                      std::unexpected(storeUnavailable("quota store did not answer in time")),
                      rec->started);
}

void lookupResumer::onRequestGone(void* p) {
  auto* guard = static_cast<requestGuard*>(p);
  record& rec = *guard->rec;
  if (!rec.answered && rec.req != nullptr) rec.owner->gone_(rec.req, rec.lookup, rec.started);
  rec.req = nullptr;
  if (h2o_timeout_is_linked(&rec.timer.entry)) h2o_timeout_unlink(&rec.timer.entry);
  guard->~requestGuard();
}

}  // namespace orvale::server
