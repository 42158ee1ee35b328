// What a deduplicating run remembers: for every distinct address, whether it is still waiting,
// went unanswered, or which answer it got. Answers are kept once per distinct content (country,
// operator and so on, not the address), so a million addresses cost a few bytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ipaddr.h"
#include "wire/records.h"

namespace orvale::cli::bulk {

// An entry of the seen-set: an answer's number from resultStore, or one of these.
inline constexpr std::uint32_t waiting = 0xFFFFFFFF;
inline constexpr std::uint32_t unanswered = 0xFFFFFFFE;

// The distinct answers of a run, each kept once; the address of an answer is not part of it.
class resultStore {
 public:
  // The number of `r`'s answer (without its address), adding it when it is new. Never 0.
  std::uint32_t add(const Result& r);
  // The answer numbered `id`, with an empty address.
  const Result& get(std::uint32_t id) const { return results_[id - 1]; }
  std::size_t size() const { return results_.size(); }

 private:
  std::vector<Result> results_;
  std::unordered_map<std::string, std::uint32_t> index_;
};

// Addresses and a 32-bit value each, in two open-addressed tables: IPv4 addresses in 8 bytes a
// slot, the rest in 20.
class seenSet {
 public:
  // The value slot of `key`, added holding `waiting` when new; `added` says which.
  std::uint32_t& insert(const ipBytes& key, bool& added);
  // The value slot of `key`, or nullptr.
  std::uint32_t* find(const ipBytes& key);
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
};

}  // namespace orvale::cli::bulk
