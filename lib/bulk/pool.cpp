#include "bulk/pool.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "base/ipaddr.h"
#include "base/text.h"
#include "client/client.h"
#include "client/url.h"

namespace orvale::cli::bulk {

struct workerPool::worker {
  apiClient client;
};

namespace {

// Whether the service's address names this machine: there, compressing the answers costs the
// service and the client more than sending them as they are.
bool onLoopback(const std::string& baseURL) {
  const auto url = parseURL(baseURL);
  if (!url) return false;
  std::string_view host = url->host;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (asciiEqualFold(host, "localhost")) return true;
  const auto ip = parseIP(host);
  if (!ip) return false;
  if (isIPv4(*ip)) return (*ip)[12] == 127;
  return *ip == *parseIP("::1");
}

// Over https the workers share their connections, so that a service that speaks HTTP/2 gets
// their requests as streams of one connection. Plain http stays with one connection per worker,
// each driven by its own thread: HTTP/1.1 cannot multiplex, so there is nothing to share.
bool shareConnections(const std::string& baseURL) {
  const auto url = parseURL(baseURL);
  return url && url->scheme == "https";
}

}  // namespace

std::optional<std::chrono::seconds> retryAfterSeconds(std::string_view value) {
  value = trim(value);
  long long n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(n);
}

workerPool::workerPool(int workers, const options& settings, getenvFunc getenv,
                       std::string userAgent, retryPolicy policy, batchFinisher finisher)
    : settings_(settings),
      getenv_(std::move(getenv)),
      userAgent_(std::move(userAgent)),
      policy_(policy),
      finisher_(std::move(finisher)),
      jitter_(std::random_device{}()) {
  if (shareConnections(settings_.baseURL)) shared_ = std::make_shared<sharedConnections>();
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

workerPool::~workerPool() {
  stop();
  for (std::thread& t : threads_) t.join();
}

void workerPool::submit(batchJob job) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      jobReady_.notify_one();
      return;
    }
    // The workers may all have ended: the batch ends here, unsent, as a queued one would. It
    // has no results, so there is nothing to finish.
    batchDone d;
    d.id = job.id;
    d.how = batchDone::outcome::stopped;
    done_.push_back(std::move(d));
  }
  doneReady_.notify_one();
}

std::optional<batchDone> workerPool::next(clock::time_point until) {
  std::unique_lock lock(mutex_);
  if (!doneReady_.wait_until(lock, until, [this] { return !done_.empty(); })) return std::nullopt;
  batchDone d = std::move(done_.front());
  done_.pop_front();
  return d;
}

void workerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeAll();
}

void workerPool::wakeAll() {
  jobReady_.notify_all();
  wake_.notify_all();
}

void workerPool::abandon() {
  abandoned_->store(true);
  stop();
}

clock::time_point workerPool::pausedUntil() const {
  std::lock_guard lock(mutex_);
  return pausedUntil_;
}

clock::duration workerPool::waited(clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return waited_ - std::max<clock::duration>(pausedUntil_ - now, clock::duration::zero());
}

std::vector<waitNotice> workerPool::takeNotices() {
  std::lock_guard lock(mutex_);
  return std::exchange(notices_, {});
}

void workerPool::pauseAllLocked(clock::time_point until) {
  const auto from = std::max(pausedUntil_, clock::now());
  if (until <= from) return;
  waited_ += until - from;
  pausedUntil_ = until;
}

bool workerPool::backOff(const std::string& cause, std::chrono::milliseconds atLeast) {
  using std::chrono::milliseconds;
  std::lock_guard lock(mutex_);
  const auto now = clock::now();
  if (!outageSince_) outageSince_ = now;
  const auto outage = std::chrono::duration_cast<milliseconds>(now - *outageSince_);
  if (outage >= policy_.retryFor) return false;
  if (pausedUntil_ > now) return true;  // another worker's failure began the pause already
  // Doubling pauses, each somewhere in its upper half, so that many clients of a restarted
  // service do not all come back at the same instant; the last one ends at the limit.
  const int doublings = std::min(failures_++, 20);
  milliseconds pause =
      std::min<milliseconds>(policy_.firstPause * (1LL << doublings), policy_.longestPause);
  pause = pause / 2 + milliseconds(std::uniform_int_distribution<long long>(
                          0, std::max<long long>(pause.count() / 2, 0))(jitter_));
  pause = std::min(std::max(pause, atLeast), policy_.retryFor - outage);
  pauseAllLocked(now + pause);
  notices_.push_back({waitNotice::why::unavailable, pause, outage, cause});
  return true;
}

void workerPool::windDown() {
  {
    std::lock_guard lock(mutex_);
    windingDown_ = true;
  }
  wake_.notify_all();
}

bool workerPool::sleepUntil(clock::time_point when, bool cut) {
  std::unique_lock lock(mutex_);
  const auto ended = [&] { return stopping_ || (windingDown_ && !cut); };
  wake_.wait_until(lock, when, ended);
  return !ended();
}

void workerPool::work() {
  worker w{
      apiClient{settings_.baseURL, settings_.apiKey, userAgent_,
                std::make_unique<httpClient>(settings_.timeout, getenv_, connectLimits{}, shared_),
                onLoopback(settings_.baseURL)}};
  w.client.http->cancelWhen(abandoned_);
  for (;;) {
    batchJob job;
    {
      std::unique_lock lock(mutex_);
      jobReady_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    batchDone d = send(w, std::move(job));
    if (finisher_) finisher_(d);
    bool givingUp = false;
    {
      std::lock_guard lock(mutex_);
      // A batch the service would not answer ends the run's asking. The pool stops here rather
      // than when the run's thread gets to the news, and under the same lock as the news, so
      // that no other worker takes a queued batch (or sends one again) in between. Winding
      // down, the batches cut to the allowance go on.
      givingUp = d.how == batchDone::outcome::failed && !windingDown_;
      if (givingUp) stopping_ = true;
      done_.push_back(std::move(d));
    }
    doneReady_.notify_one();
    if (givingUp) wakeAll();
  }
}

batchDone workerPool::send(worker& w, batchJob job) {
  batchDone d;
  d.id = job.id;
  const std::vector<std::string>& all = job.ips;
  // Each request asks for `asking` addresses from the first one not answered yet: the whole
  // batch, or once the allowance has cut it down, as much of the rest as it still takes.
  std::size_t asking = all.size();
  std::vector<std::string> part;
  bool cut = false;  // the allowance refused the batch as a whole
  for (;;) {
    clock::time_point resume;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || (windingDown_ && !cut)) {
        if (!cut) d.how = batchDone::outcome::stopped;
        return d;
      }
      resume = pausedUntil_;
      const auto now = clock::now();
      clock::time_point windowStarts;
      if (resume <= now && !pacer_.take(now, windowStarts)) {
        // The service's window is used up: every request waits for the next one.
        pauseAllLocked(windowStarts);
        notices_.push_back({waitNotice::why::rateLimited,
                            std::chrono::ceil<std::chrono::milliseconds>(windowStarts - now),
                            {},
                            {}});
        resume = pausedUntil_;
      }
    }
    if (resume > clock::now()) {
      (void)sleepUntil(resume, cut);
      continue;  // the loop's top reports a stop, or a longer wait set meanwhile
    }
    const std::size_t from = d.results.size();
    const bool whole = from == 0 && asking == all.size();
    if (!whole) {
      const auto first = all.begin() + static_cast<std::ptrdiff_t>(from);
      part.assign(first, first + static_cast<std::ptrdiff_t>(asking));
    }
    batchAppend answer{&d.results, from, {}, true};  // with what only orvale-server sends
    d.results.reserve(from + asking);
    exchangeInfo info;
    d.sent = true;
    auto sent = w.client.postBatch(lookupPath, whole ? all : part, answer, info);
    {
      const auto window = requestWindow(info.rateLimitPolicy, info.rateLimit);
      std::lock_guard lock(mutex_);
      pacer_.finished(window, clock::now());
    }
    if (sent && d.results.size() != from + asking) sent = fail("API 返回的结果数量与请求不一致");
    if (sent) {
      {
        std::lock_guard lock(mutex_);
        outageSince_.reset();
        failures_ = 0;
        if (answer.quota.DailyLimit > 0 &&
            (knownRemaining_ < 0 || answer.quota.Remaining < knownRemaining_)) {
          knownRemaining_ = answer.quota.Remaining;
        }
      }
      const std::int64_t left = answer.quota.DailyLimit > 0 ? answer.quota.Remaining : 0;
      d.quota = std::move(answer.quota);
      if (d.results.size() == all.size()) {
        d.how = batchDone::outcome::answered;
        d.error.reset();
        return d;
      }
      // Cut: the allowance took this part, and may take some of the rest.
      d.how = batchDone::outcome::allowanceOut;
      if (left <= 0) return d;
      asking = std::min(static_cast<std::size_t>(left), all.size() - d.results.size());
      continue;
    }
    d.results.resize(from);
    const auto wait = retryAfterSeconds(info.retryAfter);
    if (info.status == 429 && info.code == "quota_exceeded") {
      // The allowance cannot take all that was asked; what it still takes is worth asking for:
      // a part as large as the latest answers say is left, halved while it is refused. Without
      // a figure yet (the answers that tell it may still be on their way), halving finds it.
      std::size_t size = asking / 2;
      {
        std::lock_guard lock(mutex_);
        if (knownRemaining_ >= 0) size = static_cast<std::size_t>(knownRemaining_);
      }
      size = std::min(size, cut ? asking / 2 : asking - 1);
      if (!cut) d.error = sent.error();
      cut = true;
      d.how = batchDone::outcome::allowanceOut;
      if (size == 0) return d;
      asking = size;
      continue;
    }
    if (info.status == 429 && wait && *wait <= policy_.longestWait) {
      std::lock_guard lock(mutex_);
      const auto before = pausedUntil_;
      pauseAllLocked(clock::now() + *wait);
      if (pausedUntil_ != before) {
        notices_.push_back({waitNotice::why::rateLimited,
                            std::chrono::duration_cast<std::chrono::milliseconds>(*wait),
                            {},
                            {}});
      }
      continue;
    }
    const bool transient = info.dropped || info.unreachable || info.status == 502 ||
                           info.status == 503 || info.status == 504 ||
                           (info.status == 429 && !wait);
    const bool stopping = abandoned_->load();
    if (transient && !stopping &&
        backOff(sent.error().text(), wait && *wait <= policy_.longestWait
                                         ? std::chrono::milliseconds(*wait)
                                         : std::chrono::milliseconds(0))) {
      continue;
    }
    if (stopping) {
      d.how = batchDone::outcome::stopped;
      return d;
    }
    d.how = batchDone::outcome::failed;
    d.error = sent.error();
    d.status = info.status;
    return d;
  }
}

}  // namespace orvale::cli::bulk
