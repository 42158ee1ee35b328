// Member names match keys without regard to case by Unicode simple case folding.
#include <cstdint>

#include "base/text.h"
#include "wire/json.h"

namespace orvale::cli {
namespace {

// A run of code points whose lower-case forms follow one pattern: a fixed offset for the whole
// run, or alternating upper/lower pairs starting on an even or an odd code point.
enum class foldPattern : std::uint8_t { offset, pairsEven, pairsOdd };
struct foldRange {
  char32_t lo, hi;
  foldPattern pattern;
  std::int32_t delta;  // offset pattern only
};

// Upper-case ranges of the scripts member names plausibly use; sorted by `lo`.
constexpr foldRange kLowerRanges[] = {
    {0x0041, 0x005A, foldPattern::offset, 32},    // Latin
    {0x00C0, 0x00D6, foldPattern::offset, 32},    // Latin-1
    {0x00D8, 0x00DE, foldPattern::offset, 32},    //
    {0x0100, 0x012F, foldPattern::pairsEven, 0},  // Latin Extended-A
    {0x0132, 0x0137, foldPattern::pairsEven, 0},  //
    {0x0139, 0x0148, foldPattern::pairsOdd, 0},   //
    {0x014A, 0x0177, foldPattern::pairsEven, 0},  //
    {0x0179, 0x017E, foldPattern::pairsOdd, 0},   //
    {0x0370, 0x0373, foldPattern::pairsEven, 0},  // Greek
    {0x0376, 0x0377, foldPattern::pairsEven, 0},  //
    {0x0388, 0x038A, foldPattern::offset, 37},    //
    {0x038E, 0x038F, foldPattern::offset, 63},    //
    {0x0391, 0x03A1, foldPattern::offset, 32},    //
    {0x03A3, 0x03AB, foldPattern::offset, 32},    //
    {0x03D8, 0x03EF, foldPattern::pairsEven, 0},  //
    {0x03FD, 0x03FF, foldPattern::offset, -130},  //
    {0x0400, 0x040F, foldPattern::offset, 80},    // Cyrillic
    {0x0410, 0x042F, foldPattern::offset, 32},    //
    {0x0460, 0x0481, foldPattern::pairsEven, 0},  //
    {0x048A, 0x04BF, foldPattern::pairsEven, 0},  //
    {0x04C1, 0x04CE, foldPattern::pairsOdd, 0},   //
    {0x04D0, 0x052F, foldPattern::pairsEven, 0},  //
    {0x0531, 0x0556, foldPattern::offset, 48},    // Armenian
    {0x1E00, 0x1E95, foldPattern::pairsEven, 0},  // Latin Extended Additional
    {0x1EA0, 0x1EFF, foldPattern::pairsEven, 0},  //
    {0x1F08, 0x1F0F, foldPattern::offset, -8},    // Greek Extended (main runs)
    {0x1F18, 0x1F1D, foldPattern::offset, -8},    //
    {0x1F28, 0x1F2F, foldPattern::offset, -8},    //
    {0x1F38, 0x1F3F, foldPattern::offset, -8},    //
    {0x1F48, 0x1F4D, foldPattern::offset, -8},    //
    {0x1F68, 0x1F6F, foldPattern::offset, -8},    //
    {0x2160, 0x216F, foldPattern::offset, 16},    // Roman numerals
    {0x24B6, 0x24CF, foldPattern::offset, 26},    // circled letters
    {0x2C00, 0x2C2F, foldPattern::offset, 48},    // Glagolitic
    {0xA640, 0xA66D, foldPattern::pairsEven, 0},  // Cyrillic Extended-B
    {0xA680, 0xA69B, foldPattern::pairsEven, 0},  //
    {0xFF21, 0xFF3A, foldPattern::offset, 32},    // full-width Latin
    {0x10400, 0x10427, foldPattern::offset, 40},  // Deseret
};

// Single code points whose folding no range covers: the compatibility letters that fold into
// another letter's class (KELVIN SIGN into k, LONG S into s, and so on). The Turkish dotted and
// dotless i fold only by the language's own rules, which simple folding leaves out.
struct foldPair {
  char32_t from, to;
};
constexpr foldPair kSpecialFolds[] = {
    {0x00B5, 0x03BC},  // MICRO SIGN -> mu
    {0x017F, 0x0073},  // LONG S -> s
    {0x0178, 0x00FF},  // Y WITH DIAERESIS
    {0x0345, 0x03B9},  // YPOGEGRAMMENI -> iota
    {0x037F, 0x03F3},  // YOT
    {0x0386, 0x03AC},  // ALPHA WITH TONOS
    {0x038C, 0x03CC},  // OMICRON WITH TONOS
    {0x03C2, 0x03C3},  // FINAL SIGMA -> sigma
    {0x03CF, 0x03D7},  // KAI
    {0x03D0, 0x03B2},  // BETA SYMBOL
    {0x03D1, 0x03B8},  // THETA SYMBOL
    {0x03D5, 0x03C6},  // PHI SYMBOL
    {0x03D6, 0x03C0},  // PI SYMBOL
    {0x03F0, 0x03BA},  // KAPPA SYMBOL
    {0x03F1, 0x03C1},  // RHO SYMBOL
    {0x03F4, 0x03B8},  // CAPITAL THETA SYMBOL
    {0x03F5, 0x03B5},  // LUNATE EPSILON
    {0x03F7, 0x03F8},  // SHO
    {0x03F9, 0x03F2},  // LUNATE SIGMA
    {0x03FA, 0x03FB},  // SAN
    {0x04C0, 0x04CF},  // PALOCHKA
    {0x1E9B, 0x1E61},  // LONG S WITH DOT ABOVE
    {0x1E9E, 0x00DF},  // CAPITAL SHARP S -> sharp s
    {0x1FBE, 0x03B9},  // PROSGEGRAMMENI -> iota
    {0x2126, 0x03C9},  // OHM SIGN -> omega
    {0x212A, 0x006B},  // KELVIN SIGN -> k
    {0x212B, 0x00E5},  // ANGSTROM SIGN -> a with ring
};

// The representative of r's simple case-folding class.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return asciiLower(r);
  for (const auto& p : kSpecialFolds) {
    if (p.from == r) return p.to;
  }
  for (const auto& range : kLowerRanges) {
    if (r < range.lo) break;
    if (r > range.hi) continue;
    switch (range.pattern) {
      case foldPattern::offset:
        return static_cast<char32_t>(static_cast<std::int32_t>(r) + range.delta);
      case foldPattern::pairsEven:
        return r | 1;
      case foldPattern::pairsOdd:
        return (r & 1) ? r + 1 : r;
    }
  }
  return r;
}

}  // namespace

bool unicodeEqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const rune ra = decodeRune(a, i);
    const rune rb = decodeRune(b, j);
    if (ra.value != rb.value && foldRune(ra.value) != foldRune(rb.value)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace orvale::cli
