// What a deduplicating run remembers: for every distinct address, whether it is still waiting,
// went unanswered, or which answer it got. Answers are kept once per distinct content (country,
// operator and so on, not the address), so a million addresses cost a few bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/ipaddr.h"
#include "wire/records.h"

namespace orvale::cli::bulk {

// An entry of the seen-set: an answer's number from resultStore, or one of these.
inline constexpr std::uint32_t kWaiting = 0xFFFFFFFF;
inline constexpr std::uint32_t kUnanswered = 0xFFFFFFFE;

// A hash of an answer without its address (and without its network unless `withNetwork`); equal
// answers have equal hashes.
std::uint64_t contentHash(const Result& r, bool withNetwork = false);

// The distinct answers of a run, each kept once; the address of an answer is not part of it.
class resultStore {
 public:
  // `withNetwork`: answers of other networks are other answers, for a run that writes the
  // network; else the network is the first answer's.
  explicit resultStore(bool withNetwork = false) : withNetwork_(withNetwork) {}
  // The number of `r`'s answer (without its address), adding it when it is new. Never 0.
  // `hash` is contentHash(r), which the caller may have worked out on another thread.
  std::uint32_t add(const Result& r, std::uint64_t hash);
  std::uint32_t add(const Result& r) { return add(r, contentHash(r, withNetwork_)); }
  // The answer numbered `id`, with an empty address.
  const Result& get(std::uint32_t id) const { return results_[id - 1]; }
  std::size_t size() const { return results_.size(); }

 private:
  struct slot {
    std::uint64_t hash = 0;
    std::uint32_t id = 0;  // 0: free
  };
  bool withNetwork_;
  std::vector<Result> results_;
  std::vector<slot> index_;  // open-addressed by content hash, equal hashes side by side
};

// Addresses and a 32-bit value each, in two open-addressed tables: IPv4 addresses in 8 bytes a
// slot, the rest in 20.
class seenSet {
 public:
  // Where a key was put: found again without a search while the table has not grown since.
  struct place {
    std::uint32_t index = 0;
    std::uint32_t generation = 0xFFFFFFFF;
  };

  // The value slot of `key`, added holding `waiting` when new; `added` says which, and `where`
  // (when given) where it is.
  std::uint32_t& insert(const ipBytes& key, bool& added, place* where = nullptr);
  // The value slot of `key`, which was inserted at `where`.
  std::uint32_t& at(const ipBytes& key, place where);
  // The value slot of `key`, or nullptr.
  std::uint32_t* find(const ipBytes& key);
  // Asks the processor to bring the slot of `key` into its cache: inserting a few addresses read
  // ahead then waits for memory once, not once each.
  void prefetch(const ipBytes& key) const;
  std::size_t size() const { return v4Count_ + v6Count_; }

 private:
  struct v4Slot {
    std::uint32_t key = 0;
    std::uint32_t value = 0;  // 0: free
  };
  struct v6Slot {
    ipBytes key{};
    std::uint32_t value = 0;  // 0: free
  };
  std::vector<v4Slot> v4_;
  std::vector<v6Slot> v6_;
  std::size_t v4Count_ = 0, v6Count_ = 0;
  std::uint32_t v4Generation_ = 0, v6Generation_ = 0;  // how often each table grew
};

}  // namespace orvale::cli::bulk
