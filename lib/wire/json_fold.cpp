// Member names match keys without regard to case by Unicode simple case folding.
#include <algorithm>
#include <iterator>

#include "base/text.h"
#include "wire/json.h"

namespace orvale::cli {
namespace {

struct foldPair {
  char32_t from, to;
};

// The simple case folding of Unicode's CaseFolding data: entries of status C and S, none of F
// (one code point to several) or T (the Turkic dotted and dotless i, folded only by that
// language's rules). Regenerate with scripts/gen-fold-table.py when the Unicode version moves.
constexpr foldPair kFolds[] = {
#include "wire/json_fold_table.inc"
};

}  // namespace

char32_t simpleFold(char32_t r) {
  if (r < 0x80) return asciiLower(r);
  const auto* end = std::end(kFolds);
  const auto* it = std::lower_bound(std::begin(kFolds), end, r,
                                    [](const foldPair& p, char32_t c) { return p.from < c; });
  return it != end && it->from == r ? it->to : r;
}

bool unicodeEqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const rune ra = decodeRune(a, i);
    const rune rb = decodeRune(b, j);
    if (ra.value != rb.value && simpleFold(ra.value) != simpleFold(rb.value)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace orvale::cli
