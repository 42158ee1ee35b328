// --summary: instead of a line per address, counts and shares of the results by country,
// province and city, operator and AS number, the largest first. Counted as the results are
// written, one count per input line; memory grows with the number of distinct keys only.
//
//   国家/地区           数量     占比
//   中国             120,004   60.0%
//   美国              40,002   20.0%
//   （其他）          39,994   20.0%
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wire/records.h"

namespace orvale::cli::bulk {

class resultSummary {
 public:
  resultSummary();

  void add(const Result& r);
  std::uint64_t total() const { return total_; }

  // The `top` largest keys of each dimension, and the rest as one row: a table for a terminal,
  // one JSON document, or CSV/TSV rows (dimension, key, count, share) under a header.
  std::string table(std::size_t top) const;
  std::string json(std::size_t top) const;
  std::string rows(std::size_t top, char separator) const;

 private:
  struct dimension {
    std::string_view title;  // as the table heads it
    std::string_view name;   // in JSON and CSV
    std::unordered_map<std::string, std::uint64_t> counts;
  };
  struct row {
    std::string_view key;  // "" for the rest
    std::uint64_t count = 0;
  };
  // The largest `top` of a dimension, largest first (equal counts by key), then the rest.
  static std::vector<row> ranked(const dimension& d, std::size_t top);

  std::array<dimension, 4> dimensions_;
  std::uint64_t total_ = 0;
};

}  // namespace orvale::cli::bulk
