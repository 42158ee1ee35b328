#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_map>

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#endif

#include "base/platform.h"
#include "base/text.h"
#include "bulk/bulk.h"
#include "bulk/cache.h"
#include "bulk/format.h"
#include "bulk/journal.h"
#include "bulk/options.h"
#include "bulk/process.h"
#include "bulk/progress.h"
#include "bulk/seen.h"
#include "bulk/summary.h"
#include "client/cli.h"
#include "client/lookup.h"
#include "client/report.h"
#include "client/transport.h"

namespace orvale::cli::bulk {
namespace {

constexpr std::string_view kName = "orvale-bulk: ";
// Lines that are not addresses listed one by one; past this only their number is given.
constexpr std::uint64_t kListedInvalid = 100;
// Lines read ahead of the oldest one not yet written, at least: bounds what waits for a slow
// batch (answered lines behind it hold their answers), while the other requests go on.
constexpr std::size_t kWindow = 2'000;
// Bytes of output gathered before they are written.
constexpr std::size_t kOutputChunk = 64 << 10;
// An entry that takes its answer from the seen-set when its turn comes.
constexpr std::uint32_t kLookup = 0xFFFFFFFD;
// An entry whose output line was written by the worker that got its answer: the first line of
// an address, and every line under --no-dedupe (where nothing is kept once written).
constexpr std::uint32_t kOwn = 0xFFFFFFFC;
// A line that asks for nothing (a comment, a line that is no address) and is kept with what is
// left of the input.
constexpr std::uint32_t kKeep = 0xFFFFFFFB;
// An address whose result an earlier, interrupted run wrote (its journal says so).
constexpr std::uint32_t kDone = 0xFFFFFFFA;
// Set in an answer's number (below the values above) when the answer came from the local cache.
constexpr std::uint32_t kFromCache = 0x80000000;

// The output lines of one answered batch, formatted on the worker's thread; held until the last
// of its entries is written.
struct batchLines {
  std::string text;
  std::vector<std::uint32_t> ends;
  std::vector<Result> results;  // --summary: the answers themselves, to be counted in order
  std::string_view line(std::uint32_t i) const {
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

// One address of the input (or a line kept as it is), between being read and being written.
struct entry {
  std::string ip;  // the address as written; for kKeep the line
  ipBytes key{};
  std::uint32_t state = kWaiting;  // kWaiting, kUnanswered, kLookup, kOwn, kKeep or kDone
  std::uint32_t line : 31 = 0;     // kOwn: its line in `lines`
  std::uint32_t endsLine : 1 = 1;  // the last address of its line
  seenSet::place slot;             // where its address is in the seen-set, for the first line
  std::shared_ptr<const batchLines> lines;
  // With --remaining, the input line, on the last address of it, when it is more than the
  // address (--extract, --column). Held apart: the window holds thousands of entries.
  std::unique_ptr<std::string> wholeLine;
};

// The output gathered for one write, and the input lines that ended in it: those that go to
// --remaining when the write succeeds (`left`), and those that go there too when it fails
// (`written`: a result of the line was in the write).
struct outputChunk {
  struct line {
    std::string text;
    bool left = false, written = false;
  };
  std::string text;
  std::uint64_t results = 0;
  std::uint64_t charged = 0;  // of the results, those the service answered (not the cache)
  std::vector<line> lines;
};

// Where the addresses that were not answered go: a file beside the one named, renamed into place
// at the end, so that the input and --remaining may be the same file.
class remainingFile {
 public:
  Status open(const std::string& path) {
    if (path.empty()) return {};
    path_ = path;
    auto made = createFileBeside(path + ".partial");
    if (!made) return fail(std::move(made.error()));
    file_ = made->file;
    temp_ = std::move(made->name);
    // It takes the place of the file named, the input maybe, with that file's mode: a private
    // log stays private.
    std::error_code ec;
    const auto named = std::filesystem::status(path_, ec);
    if (std::filesystem::exists(named))
      std::filesystem::permissions(temp_, named.permissions(), ec);
    return {};
  }
  bool enabled() const { return file_ != nullptr; }
  const std::string& tempName() const { return temp_; }
  void add(std::string_view ip) {
    if (file_ == nullptr) return;
    std::fwrite(ip.data(), 1, ip.size(), file_);
    std::fputc('\n', file_);
  }
  // Puts the file in place; false (with the reason) when it could not be written. The journal
  // notes the file before it replaces the one named (the input, maybe), and goes after.
  Status commit(journal& j) {
    if (file_ == nullptr) return {};
    // It may take the place of the input itself.
    const bool bad = std::ferror(file_) != 0 || !syncToDisk(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (bad || !closed) {
      std::remove(temp_.c_str());
      return fail("write " + temp_ + ": failed");
    }
    if (auto noted = j.finish(temp_); !noted) {
      std::remove(temp_.c_str());
      return fail(std::move(noted.error()));
    }
    std::error_code ec;
    std::filesystem::rename(temp_, path_, ec);
    if (ec) {
      std::remove(temp_.c_str());
      return fail(Error("rename " + temp_ + ": " + ec.message(), ec));
    }
    j.remove();
    return {};
  }
  void discard() {
    if (file_ == nullptr) return;
    std::fclose(file_);
    file_ = nullptr;
    std::remove(temp_.c_str());
  }
  ~remainingFile() { discard(); }

 private:
  std::string path_, temp_;
  std::FILE* file_ = nullptr;
};

readOptions readOptionsOf(const bulkFlags& f) {
  return readOptions{.extract = f.extract,
                     .onlyIPv4 = f.onlyIPv4,
                     .onlyIPv6 = f.onlyIPv6,
                     .skipReserved = f.skipReserved,
                     .firstOnly = f.firstOnly,
                     .column = f.column};
}

// Why the run stopped asking, if it did.
enum class stopReason { none, allowance, failure, strict, input, output, closedPipe, interrupted };

class bulkRun {
 public:
  bulkRun(const processIO& io, const bulkFlags& flags, const options& settings)
      : io_(io),
        flags_(flags),
        settings_(settings),
        outFormat_(
            flags.format.value_or(io.stdoutIsTerminal ? outputFormat::text : outputFormat::jsonl)),
        format_(outFormat_, flags.fields),
        retries_(io.retries) {
    if (flags.retryFor) retries_.retryFor = *flags.retryFor;
    // Answers alike but for their network are one answer unless the network is written.
    writesNetwork_ = std::ranges::find(flags.fields, "network") != flags.fields.end();
    store_ = resultStore(writesNetwork_);
  }

  int execute();

 private:
  void say(const std::string& line) {
    if (progress_) progress_->clear();
    (void)io_.err(std::string(kName) + line + "\n");
  }
  void stopAsking(stopReason why, std::optional<Error> error);
  void take(const inputItem& item);
  void dispatch();
  void finish(batchDone d);
  void flush();
  void emit(outputChunk& c);
  void noteWritten(std::uint64_t seq);
  void noteRuns();
  void syncJournal();
  void reportWaits();
  void writeSummary();
  void openCache();
  bool answerFromCache(const ipBytes& key, std::uint32_t& state);
  void saveAnswers();
  bool readMore();
  void report();
  int status() const;

  const processIO& io_;
  const bulkFlags& flags_;
  const options& settings_;
  outputFormat outFormat_;
  formatter format_;
  std::unique_ptr<inputStream> input_;
  std::unique_ptr<workerPool> pool_;
  std::unique_ptr<progressLine> progress_;
  std::unique_ptr<answerCache> cache_;
  std::string cachePath_;
  std::int64_t now_ = 0;         // Unix seconds at the start, the fetch time of its answers
  std::uint64_t fromCache_ = 0;  // addresses answered from the cache
  Result cached_;
  remainingFile remaining_;
  journal journal_;
  resultSummary summary_;
  // The input line being written: whether any of it is left, and whether a result of it is in
  // the chunk being gathered.
  bool lineLeft_ = false, lineInChunk_ = false;
  // Entries written (or kept, or written before) one after the other since the last one left,
  // and the runs closed since the journal was last synced.
  std::optional<std::uint64_t> runFrom_;
  std::uint64_t runTo_ = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> closedRuns_;
  bool hurried_ = false;  // a second signal: the answers on their way are not waited for
  std::optional<waitNotice::why> pausedFor_;

  std::deque<entry> window_;
  std::uint64_t windowBase_ = 0;  // the sequence number of window_.front()
  seenSet seen_;
  resultStore store_;
  bool writesNetwork_ = false;
  Result scratch_;
  std::array<inputItem, 16> readAhead_;

  std::vector<std::uint64_t> batchSeqs_;  // the batch being gathered
  std::vector<std::string> batchIPs_;
  std::uint64_t nextBatch_ = 0;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> inFlight_;

  bool inputDone_ = false;
  stopReason stopped_ = stopReason::none;
  std::optional<Error> stopError_;
  std::optional<Quota> quota_;
  std::uint64_t written_ = 0, left_ = 0, invalid_ = 0, distinct_ = 0, earlier_ = 0;
  std::uint64_t failedToWrite_ = 0;  // answered (and charged), but the output failed
  std::uint64_t abandoned_ = 0;      // sent, and not waited for (a second signal)
  bool refusedKey_ = false;
  std::uint64_t addressesRead_ = 0, notesRead_ = 0;
  bool noAddresses_ = false;  // lines were read, and none of them held an address          // the
                              // service would not take the key: nothing to go on with
  retryPolicy retries_;
  int interruptedBy_ = 0;  // the signal that stopped the run
};

void bulkRun::stopAsking(stopReason why, std::optional<Error> error) {
  if (stopped_ != stopReason::none) return;
  if (why == stopReason::strict || why == stopReason::input) {
    // Reading stops at the bad line (or the failed read); what came before it is still asked
    // for.
    dispatch();
    stopped_ = why;
    stopError_ = std::move(error);
    return;
  }
  stopped_ = why;
  stopError_ = std::move(error);
  if (!pool_) return;
  if (why == stopReason::allowance) {
    pool_->windDown();
  } else {
    pool_->stop();
  }
}

void bulkRun::take(const inputItem& item) {
  const std::uint64_t seq = windowBase_ + window_.size();
  if (item.what == inputItem::kind::address) ++addressesRead_;
  if (item.what == inputItem::kind::note) ++notesRead_;
  if (item.what != inputItem::kind::address) {
    if (item.what == inputItem::kind::invalid && stopped_ != stopReason::strict) {
      ++invalid_;
      if (flags_.strict) {
        say(std::string(item.source) + ":" + std::to_string(item.line) +
            ": 不是 IP 地址: " + quote(item.text));
        stopAsking(stopReason::strict, std::nullopt);
      } else if (invalid_ <= kListedInvalid) {
        say(std::string(item.source) + ":" + std::to_string(item.line) +
            ": 不是 IP 地址，已跳过: " + quote(item.text));
      } else if (invalid_ == kListedInvalid + 1) {
        say("无效的行太多，后面的不再逐一列出");
      }
    }
    entry kept;
    kept.ip = item.wholeLine.empty() ? item.text : item.wholeLine;
    kept.state = kKeep;
    window_.push_back(std::move(kept));
    return;
  }
  entry e;
  e.ip = item.text;
  e.key = item.key;
  e.endsLine = item.endsLine;
  if (!item.wholeLine.empty() && remaining_.enabled()) {
    e.wholeLine = std::make_unique<std::string>(item.wholeLine);
  }
  const bool asking = stopped_ == stopReason::none;
  if (journal_.written(seq)) {
    ++earlier_;
    e.state = kDone;
  } else if (stopped_ == stopReason::strict) {
    // Nothing after the line that stopped the run is asked for, not even as a repeat.
    e.state = kUnanswered;
  } else if (flags_.dedupe) {
    e.state = kLookup;
    if (asking) {
      bool added = false;
      std::uint32_t& slot = seen_.insert(item.key, added, &e.slot);
      if (added && answerFromCache(item.key, slot)) {
        ++distinct_;
      } else if (added) {
        e.state = kWaiting;  // the first line of its address: it gets the answer itself
        batchSeqs_.push_back(seq);
        batchIPs_.push_back(item.text);
      }
    }
  } else if (asking && answerFromCache(item.key, e.state)) {
    // answered here
  } else if (asking) {
    batchSeqs_.push_back(seq);
    batchIPs_.push_back(item.text);
  } else {
    e.state = kUnanswered;
  }
  window_.push_back(std::move(e));
  if (batchIPs_.size() == batchSize) dispatch();
}

void bulkRun::dispatch() {
  if (batchIPs_.empty()) return;
  const std::uint64_t id = nextBatch_++;
  inFlight_.emplace(id, std::move(batchSeqs_));
  pool_->submit(batchJob{id, std::move(batchIPs_)});
  batchSeqs_.clear();
  batchIPs_.clear();
}

void bulkRun::finish(batchDone d) {
  auto found = inFlight_.find(d.id);
  const std::vector<std::uint64_t> seqs = std::move(found->second);
  inFlight_.erase(found);
  auto lines = std::make_shared<batchLines>(std::move(d.lines), std::move(d.lineEnds));
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    entry& e = window_[seqs[i] - windowBase_];
    const bool answered = i < d.results.size();
    if (flags_.dedupe) {
      seen_.at(e.key, e.slot) = answered ? store_.add(d.results[i], d.hashes[i]) : kUnanswered;
    }
    if (answered && cache_) {
      cache_->add(answerNetwork(e.key, d.results[i]), d.results[i], now_);
    }
    if (answered) {
      ++distinct_;  // each entry asked for is the first line of its address
      e.lines = lines;
      e.line = static_cast<std::uint32_t>(i);
      e.state = kOwn;
    } else {
      e.state = kUnanswered;
    }
  }
  if (flags_.summary) lines->results = std::move(d.results);
  if (d.quota && (!quota_ || d.quota->Used >= quota_->Used)) quota_ = std::move(d.quota);
  if (hurried_ && d.sent && d.how == batchDone::outcome::stopped)
    abandoned_ += seqs.size() - d.results.size();
  if (d.status == 401 || d.status == 403) refusedKey_ = true;
  switch (d.how) {
    case batchDone::outcome::answered:
    case batchDone::outcome::stopped:
      break;
    case batchDone::outcome::allowanceOut:
      stopAsking(stopReason::allowance, std::move(d.error));
      break;
    case batchDone::outcome::failed:
      stopAsking(stopReason::failure, std::move(d.error));
      break;
  }
}

// Writes the entries at the front of the window whose answers are in, in input order; the
// lines with anything left go to --remaining.
void bulkRun::flush() {
  outputChunk c;
  while (!window_.empty()) {
    const bool deliver = stopped_ != stopReason::output && stopped_ != stopReason::closedPipe;
    entry& e = window_.front();
    std::uint32_t state = e.state;
    if (state == kLookup) {
      const std::uint32_t* slot = seen_.find(e.key);
      state = slot == nullptr ? kUnanswered : *slot;
    }
    if (state == kWaiting) break;
    const bool cached = state < kDone && (state & kFromCache) != 0;
    state &= cached ? ~kFromCache : ~0U;
    bool left = false;
    if (state == kKeep) {
      lineLeft_ = true;
    } else if (state == kDone) {
      // written by the run before
    } else if (state == kUnanswered || !deliver) {
      if (state != kUnanswered && !cached) ++failedToWrite_;
      ++left_;
      left = true;
    } else if (state == kOwn) {
      if (flags_.summary) {
        summary_.add(e.lines->results[e.line]);
      } else {
        c.text += e.lines->line(e.line);
      }
      ++c.results;
      ++c.charged;
    } else if (flags_.summary) {
      summary_.add(store_.get(state));
      ++c.results;
      if (!cached) ++c.charged;
    } else {
      scratch_ = store_.get(state);
      scratch_.IP = e.ip;
      format_.append(c.text, scratch_, cached);
      ++c.results;
      if (!cached) ++c.charged;
    }
    if (left) {
      lineLeft_ = true;
      if (runFrom_) closedRuns_.emplace_back(*runFrom_, runTo_);
      runFrom_.reset();
    } else {
      noteWritten(windowBase_);
      if (state != kKeep && state != kDone) {
        ++written_;
        lineInChunk_ = true;
      }
    }
    if (e.endsLine) {
      // Only --remaining wants the lines.
      if (remaining_.enabled()) {
        c.lines.push_back(
            {e.wholeLine ? std::move(*e.wholeLine) : std::move(e.ip), lineLeft_, lineInChunk_});
      }
      lineLeft_ = lineInChunk_ = false;
    }
    window_.pop_front();
    ++windowBase_;
    if (c.text.size() >= kOutputChunk) emit(c);
  }
  emit(c);
}

void bulkRun::noteWritten(std::uint64_t seq) {
  if (!runFrom_) runFrom_ = seq;
  runTo_ = seq + 1;
}

void bulkRun::noteRuns() {
  for (const auto& [from, to] : closedRuns_) journal_.wrote(from, to);
  if (runFrom_) journal_.wrote(*runFrom_, runTo_);
}

void bulkRun::syncJournal() {
  if (auto synced = journal_.sync(); !synced) {
    say("无法写入记录，被强行结束时将不能接着上次继续: " + synced.error().text());
    journal_.remove();
  }
}

void bulkRun::emit(outputChunk& c) {
  bool delivered = true;
  // Into a regular file, the write is announced in the journal first, so that a kill between
  // the write and its record still leaves a journal that says which results got out.
  bool announced = false;
  if (!c.text.empty()) {
    delivered = false;
    if (stopped_ != stopReason::output && stopped_ != stopReason::closedPipe) {
      // On a terminal the results would otherwise run on from the progress line.
      if (io_.stdoutIsTerminal) progress_->clear();
      if (journal_.active() && io_.outputFile) {
        if (const auto before = io_.outputFile()) {
          journal_.begin(*before, c.text.size());
          noteRuns();
          syncJournal();
          announced = journal_.active();
        }
      }
      auto w = io_.out(c.text);
      delivered = w.has_value();
      if (!delivered) {
        stopped_ = stopReason::none;  // whatever stopped it before, the output is gone now
        if (w.error().is(std::errc::broken_pipe)) {
          stopAsking(stopReason::closedPipe, std::nullopt);
        } else {
          stopAsking(stopReason::output, Error::wrap("写入输出失败: ", w.error()));
        }
      }
    }
  }
  if (delivered) {
    for (const auto& line : c.lines) {
      if (line.left) remaining_.add(line.text);
    }
    if (announced) {
      journal_.end();
    } else {
      noteRuns();
    }
    syncJournal();
  } else {
    if (announced) {
      journal_.undo();
      syncJournal();
    }
    // The results that did not get out are as good as unanswered, and so are their lines.
    for (const auto& line : c.lines) {
      if (line.left || line.written) remaining_.add(line.text);
    }
    if (lineInChunk_) lineLeft_ = true;
    written_ -= c.results;
    left_ += c.results;
    failedToWrite_ += c.charged;
    runFrom_.reset();
  }
  closedRuns_.clear();
  lineInChunk_ = false;
  c.text.clear();
  c.lines.clear();
  c.results = 0;
  c.charged = 0;
}

bool bulkRun::readMore() {
  // A few items at a time: their seen-set slots are fetched from memory together.
  std::size_t n = 0;
  std::expected<bool, Error> got = true;
  for (; n < readAhead_.size(); ++n) {
    got = input_->next(readAhead_[n]);
    if (!got || !*got) break;
    if (flags_.dedupe && readAhead_[n].what == inputItem::kind::address) {
      seen_.prefetch(readAhead_[n].key);
    }
  }
  for (std::size_t i = 0; i < n; ++i) take(readAhead_[i]);
  if (!got) {
    stopAsking(stopReason::input, Error::wrap("读取输入失败: ", std::move(got.error())));
    return false;
  }
  return *got;
}

int bulkRun::execute() {
  const bool allFiles =
      !flags_.files.empty() && std::ranges::all_of(flags_.files, [](const std::string& name) {
        return name != "-" && isRegularFile(name);
      });
  if (auto opened = remaining_.open(flags_.remainingPath); !opened) {
    say("无法写入 --remaining 文件: " + opened.error().text());
    return 2;
  }
  // Files can be read again after a run that was killed: a journal beside --remaining says
  // which results were written, so that the same command goes on from there.
  // A summary is written only at the end: until then nothing is written that a journal could
  // name.
  if (!flags_.remainingPath.empty() && allFiles && !flags_.summary) {
    auto opened = journal::open(flags_.remainingPath, flags_.files,
                                io_.outputFile ? io_.outputFile() : std::nullopt);
    if (!opened) {
      say(opened.error().text());
      return 2;
    }
    journal_ = std::move(*opened);
    if (auto noted = journal_.notePartial(remaining_.tempName()); !noted) {
      say(noted.error().text());
      return 2;
    }
  }
  const bool showProgress = io_.stderrIsTerminal && !flags_.quiet;
  std::optional<std::uint64_t> total;
  // The total comes from reading the files once before the run: only regular files can be.
  if (showProgress && allFiles) {
    if (auto n = countAddresses(flags_.files, readOptionsOf(flags_))) total = *n;
  }
  openCache();
  const auto start = clock::now();
  progress_ = std::make_unique<progressLine>(io_.err, showProgress, total, start);
  input_ = std::make_unique<inputStream>(flags_.files, io_.stdinReader, readOptionsOf(flags_));
  // The HTTP library's process-wide set-up, before the first request thread starts.
  initHTTPLibrary();
  // The workers write the output lines of their answers (and hash them for the seen-set), so
  // that this thread only puts them in order.
  auto finishBatch = [this](batchDone& d) {
    d.lineEnds.reserve(d.results.size());
    for (const Result& r : d.results) {
      if (!flags_.summary) {
        format_.append(d.lines, r);
        d.lineEnds.push_back(static_cast<std::uint32_t>(d.lines.size()));
      }
      if (flags_.dedupe) d.hashes.push_back(contentHash(r, writesNetwork_));
    }
  };
  pool_ = std::make_unique<workerPool>(flags_.parallel, settings_, io_.getenv,
                                       "orvale-bulk/" + versionString(), retries_, finishBatch);
  outputChunk header;
  if (!flags_.summary) header.text = format_.header();
  emit(header);
  const std::size_t queueDepth = static_cast<std::size_t>(flags_.parallel) * 2;
  const std::size_t window = std::max(kWindow, 4 * queueDepth * batchSize);
  for (;;) {
    // Interrupted (Ctrl-C, a service manager's stop): nothing more is asked for, the answers on
    // their way are waited for and written, and what is left is kept as after any other stop.
    // Asked again, the answers on their way are not waited for either: their requests end
    // at once, and their addresses are kept with the rest.
    if (io_.interrupted) {
      const interruption asked = io_.interrupted();
      if (asked.count > 0 && stopped_ == stopReason::none) {
        interruptedBy_ = asked.signal;
        stopAsking(stopReason::interrupted, std::nullopt);
      }
      if (asked.count > 1 && !hurried_) {
        hurried_ = true;
        pool_->abandon();
        say("再次中断，不再等待查询中的结果");
      }
    }
    // Read while there is room: batches to send, and lines to hold until their turn.
    while (!inputDone_ && stopped_ == stopReason::none && inFlight_.size() < queueDepth &&
           window_.size() < window) {
      if (!readMore()) inputDone_ = true;
    }
    if (stopped_ == stopReason::none && (inputDone_ || window_.size() >= window)) dispatch();
    flush();
    if (inFlight_.empty() && (inputDone_ || stopped_ != stopReason::none)) break;
    if (inFlight_.empty()) continue;
    if (auto d = pool_->next(clock::now() + std::chrono::milliseconds(200))) {
      finish(std::move(*d));
      while (auto more = pool_->next(clock::now())) finish(std::move(*more));
    }
    reportWaits();
  }
  pool_.reset();
  // Asking has stopped. The batch being gathered was never sent; the rest of the input is read
  // to its end, so that addresses answered already still get their lines and every other one
  // is counted (and kept with --remaining).
  for (std::size_t i = 0; i < batchSeqs_.size(); ++i) {
    entry& e = window_[batchSeqs_[i] - windowBase_];
    if (flags_.dedupe) seen_.at(e.key, e.slot) = kUnanswered;
    e.state = kUnanswered;
  }
  batchSeqs_.clear();
  batchIPs_.clear();
  if (stopped_ != stopReason::closedPipe) {
    while (!inputDone_) {
      if (!readMore()) inputDone_ = true;
      if (window_.size() >= 1024) flush();
    }
  }
  flush();
  progress_->clear();
  if (flags_.summary) writeSummary();
  saveAnswers();
  if (stopped_ == stopReason::closedPipe) {
    // Left as it was: the input (and --remaining) as before the run.
    remaining_.discard();
    journal_.remove();
    return 0;
  }
  report();
  return status();
}

// The summary, in place of the lines: a table for a terminal (or --format text), one JSON
// document, or CSV/TSV rows. Should it not get out, what was counted is as good as unanswered.
void bulkRun::writeSummary() {
  if (stopped_ == stopReason::output) return;
  std::string text;
  switch (outFormat_) {
    case outputFormat::text:
      text = summary_.table(flags_.top);
      break;
    case outputFormat::jsonl:
      text = summary_.json(flags_.top);
      break;
    case outputFormat::csv:
      text = summary_.rows(flags_.top, ',');
      break;
    case outputFormat::tsv:
      text = summary_.rows(flags_.top, '\t');
      break;
  }
  outputChunk c;
  c.text = std::move(text);
  c.results = written_;
  emit(c);
}

// The cache of the service's answers, when the run uses one: a file that cannot be read is left
// alone for this run (and replaced at its end), with a warning.
void bulkRun::openCache() {
  now_ = io_.unixNow ? io_.unixNow()
                     : std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  if (!flags_.cache || !io_.userCacheDir) return;
  auto dir = io_.userCacheDir();
  if (!dir) {
    say("不使用本地缓存: " + dir.error().text());
    return;
  }
  cache_ = std::make_unique<answerCache>(flags_.cacheTTL.count());
  cachePath_ = cacheFilePath(*dir, settings_.baseURL);
  if (auto loaded = loadCache(*cache_, cachePath_, settings_.baseURL); !loaded) {
    say("忽略本地缓存文件 " + terminalSafe(loaded.error().text()));
  }
}

// An answer for the first line of an address from the cache: its number, marked, into `state`.
bool bulkRun::answerFromCache(const ipBytes& key, std::uint32_t& state) {
  if (!cache_ || !cache_->find(key, now_, cached_)) return false;
  state = store_.add(cached_) | kFromCache;
  ++fromCache_;
  return true;
}

void bulkRun::saveAnswers() {
  if (!cache_ || !cache_->changed()) return;
  if (auto saved = saveCache(*cache_, cachePath_, settings_.baseURL, now_); !saved) {
    say("无法写入本地缓存: " + terminalSafe(saved.error().text()));
  }
}

// The waits the service made the run take: on the progress line, or a line each.
void bulkRun::reportWaits() {
  const auto now = clock::now();
  for (const waitNotice& n : pool_->takeNotices()) {
    pausedFor_ = n.reason;
    if (progress_->enabled()) continue;
    if (n.reason == waitNotice::why::rateLimited) {
      say("服务限速，等待 " + pauseText(n.pause) + "后继续");
    } else {
      say("服务暂时不可用（" + terminalSafe(n.cause) + "），" + pauseText(n.pause) +
          "后重试（已持续 " + pauseText(n.outage) + "，最多等待 " + pauseText(retries_.retryFor) +
          "）");
    }
  }
  progress_->update(written_ + left_ + earlier_,
                    pauseView{pool_->pausedUntil(), pool_->waited(now),
                              pausedFor_ == waitNotice::why::unavailable});
}

void bulkRun::report() {
  if (stopped_ == stopReason::interrupted) say("已中断，不再发送查询");
  noAddresses_ =
      stopped_ != stopReason::input && addressesRead_ == 0 && input_->textLines() > notesRead_;
  if (noAddresses_) {
    say(flags_.extract ? "输入中没有找到要查询的 IP 地址"
                       : "输入中没有 IP 地址：每行应是一个地址（要从日志、CSV 等文本中提取地址，"
                         "请加 --extract）");
  }
  if (stopError_) say(terminalSafe(stopError_->text()));
  if (stopped_ == stopReason::strict) say("遇到不是 IP 地址的行，已停止查询（--strict）");
  if (earlier_ > 0) {
    say("上次中断的运行已输出 " + formatNumber(static_cast<std::int64_t>(earlier_)) +
        " 个地址的结果，这次没有再查询");
  }
  if (flags_.summary && stopped_ == stopReason::output) {
    // What was counted is lost with the summary: the input is left as it was.
    const bool kept = remaining_.enabled();
    remaining_.discard();
    say(std::string("汇总没能写出，输入") + (kept ? "和 --remaining 文件" : "") + "保持原样");
    return;
  }
  if (left_ > 0) {
    std::string line = "还有 " + formatNumber(static_cast<std::int64_t>(left_)) + " 个地址";
    if (failedToWrite_ == 0 && abandoned_ == 0) {
      line += "未查询";
    } else {
      // Charged but not written: the user pays for them again when they are asked again.
      line += "没有输出结果（其中";
      if (failedToWrite_ > 0) {
        line += " " + formatNumber(static_cast<std::int64_t>(failedToWrite_)) +
                " 个已查询并计入额度，但结果没能写出";
      }
      if (abandoned_ > 0) {
        line += std::string(failedToWrite_ > 0 ? "；" : "") + " " +
                formatNumber(static_cast<std::int64_t>(abandoned_)) +
                " 个的查询已发出、可能已计入额度，但没有等到结果";
      }
      line += "）";
    }
    if (remaining_.enabled()) {
      if (auto committed = remaining_.commit(journal_); !committed) {
        say(line + "；无法写入 --remaining 文件: " + committed.error().text());
        return;
      }
      line += "，已写入 " + flags_.remainingPath + "；之后用同样的命令读取它即可继续";
    } else if (!refusedKey_) {
      line += "；加上 --remaining FILE 可把它们保存下来，之后继续";
    }
    say(line);
  } else if (auto committed = remaining_.commit(journal_); !committed) {
    say("无法写入 --remaining 文件: " + committed.error().text());
  }
  if (invalid_ > kListedInvalid) {
    say("共跳过 " + formatNumber(static_cast<std::int64_t>(invalid_)) + " 个无效的行");
  }
  if (flags_.quiet) return;
  std::string summary = (flags_.summary ? "已汇总 " : "已输出 ") +
                        formatNumber(static_cast<std::int64_t>(written_)) + " 条结果";
  if (flags_.dedupe) {
    summary += "（" + formatNumber(static_cast<std::int64_t>(distinct_)) + " 个不同的地址）";
  }
  if (fromCache_ > 0) {
    summary += "；其中 " + formatNumber(static_cast<std::int64_t>(fromCache_)) +
               " 个地址的结果来自本地缓存，没有向服务查询";
  }
  say(summary);
  if (quota_) (void)io_.err(quotaText(*quota_) + "\n");
}

int bulkRun::status() const {
  // As a shell reports a command that a signal ended.
  if (stopped_ == stopReason::interrupted) return 128 + interruptedBy_;
  if (stopped_ == stopReason::strict) return 2;
  if (stopped_ == stopReason::output || stopped_ == stopReason::input || noAddresses_) return 1;
  return left_ > 0 || stopError_ ? 1 : 0;
}

// With --extract, --remaining keeps only the lines with an address not yet answered: naming an
// input there would throw its other lines away, so such a run is refused before it starts.
// The list is renamed into place: a device (/dev/null, run as root), a pipe or a folder named
// there would be replaced by a plain file, so only a plain file, or none yet, is taken.
Status checkRemaining(const bulkFlags& flags) {
  if (flags.remainingPath.empty()) return {};
  const auto remaining =
      std::filesystem::path(std::u8string(flags.remainingPath.begin(), flags.remainingPath.end()));
  if (std::error_code ec;
      std::filesystem::exists(std::filesystem::status(remaining, ec)) &&
      !std::filesystem::is_regular_file(std::filesystem::status(remaining, ec))) {
    return fail("--remaining " + flags.remainingPath +
                " 不是普通文件：写入时它会被换成一个普通文件；请换一个文件名");
  }
  if (!flags.extract) return {};
  for (const std::string& name : flags.files) {
    std::error_code ec;
    const auto input = std::filesystem::path(std::u8string(name.begin(), name.end()));
    if (name != "-" && std::filesystem::equivalent(remaining, input, ec)) {
      return fail("--remaining 不能是输入文件 " + name +
                  " 本身：用 --extract 时它只保存还有地址未查询的行，其余的行会丢失；"
                  "请换一个文件名");
    }
  }
  return {};
}

// --clear-cache: every service's cached answers go.
int clearAnswers(const processIO& io) {
  auto dir = io.userCacheDir ? io.userCacheDir()
                             : std::expected<std::string, Error>(std::unexpected(Error("")));
  auto cleared =
      dir ? clearCache(*dir) : std::expected<std::size_t, Error>(std::unexpected(dir.error()));
  if (!cleared) {
    (void)io.err(std::string(kName) + "清除本地缓存失败: " + cleared.error().text() + "\n");
    return 1;
  }
  (void)io.err(std::string(kName) + "已清除本地缓存（" +
               formatNumber(static_cast<std::int64_t>(*cleared)) + " 个文件）\n");
  return 0;
}

// Results appended to a file being read (`orvale-bulk log >> log`) would be read again as input,
// and the run would feed on itself: refused before it starts.
Status checkOutput(const bulkFlags& flags, const processIO& io) {
  const auto out = io.outputFile ? io.outputFile() : std::nullopt;
  if (!out) return {};
  for (const std::string& name : flags.files) {
    if (name == "-") continue;
    const auto in = fileStateOf(name);
    if (in && in->device == out->device && in->inode == out->inode) {
      return fail("标准输出就是输入文件 " + name + "：结果会写进正在读取的文件；请输出到别的文件");
    }
  }
  return {};
}

}  // namespace

int run(const processIO& io) {
  auto flags = parseBulkFlags(io.args);
  if (!flags) {
    (void)io.err(std::string(kName) + flags.error().text() +
                 "\n运行 orvale-bulk --help 查看用法。\n");
    return 2;
  }
  if (flags->help) {
    printBulkUsage(io.out);
    return 0;
  }
  if (flags->version) {
    (void)io.out("orvale-bulk " + versionString() + "\n");
    return 0;
  }
  if (flags->clearCache) return clearAnswers(io);
  auto settings = resolveOptions(io.getenv, io.userConfigDir, flags->settings);
  if (!settings) {
    (void)io.err(std::string(kName) + settings.error().text() + "\n");
    return 2;
  }
  if (auto readable = checkReadable(flags->files); !readable) {
    (void)io.err(std::string(kName) + "读取输入失败: " + readable.error().text() + "\n");
    return 2;
  }
  if (auto safe = checkRemaining(*flags); !safe) {
    (void)io.err(std::string(kName) + safe.error().text() + "\n");
    return 2;
  }
  if (auto safe = checkOutput(*flags, io); !safe) {
    (void)io.err(std::string(kName) + safe.error().text() + "\n");
    return 2;
  }
  bulkRun r(io, *flags, *settings);
  return r.execute();
}

#ifndef _WIN32
namespace {

// SIGINT and SIGTERM go to a thread of their own, blocked in every other one (the request
// threads started later inherit that): the first asks the run to stop as it would after a
// failure, keeping what --remaining needs; a second asks it not to wait for the answers on their
// way; a third ends the process at once, as the signal would have without this thread.
std::function<interruption()> watchInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t before;
  if (pthread_sigmask(SIG_BLOCK, &set, &before) != 0) return nullptr;
  auto first = std::make_shared<std::atomic<int>>(0);
  auto count = std::make_shared<std::atomic<int>>(0);
  try {
    std::thread([set, first, count] {
      int sig = 0;
      for (int n = 1; n <= 2; ++n) {
        if (sigwait(&set, &sig) != 0) return;
        if (n == 1) first->store(sig);
        count->store(n);
      }
      if (sigwait(&set, &sig) != 0) return;
      std::signal(sig, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
    }).detach();
  } catch (const std::system_error&) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return nullptr;
  }
  return [first, count] {
    const int n = count->load();
    return interruption{n > 0 ? first->load() : 0, n};
  };
}

}  // namespace
#endif

int Run(int argc, char** argv) {
#ifdef SIGPIPE
  // A closed pipe must show up as a write error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  shareOneHeap();
  processIO io;
#ifndef _WIN32
  io.interrupted = watchInterrupts();
#endif
  io.args = processArgs(argc, argv);
  io.stdinReader = standardInput();
  io.out = standardStream(1);
  io.err = standardStream(2);
  io.getenv = processGetenv;
  const getenvFunc getenv = io.getenv;
  io.userConfigDir = [getenv] { return userConfigDir(getenv); };
  io.userCacheDir = [getenv] { return userCacheDir(getenv); };
  io.stdoutIsTerminal = isTerminal(1);
  io.outputFile = standardOutputFile;
  io.stderrIsTerminal = isTerminal(2);
  return run(io);
}

}  // namespace orvale::cli::bulk
