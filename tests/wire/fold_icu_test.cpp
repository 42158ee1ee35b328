// The member-name folding table against ICU's simple case folding, over every code point: the
// table is generated from Unicode's data, and this is what says the generator read it right.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>

#include "wire/json.h"

namespace orvale::cli {
namespace {

TEST(SimpleFold, AgreesWithICUOnEveryCodePoint) {
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const auto want = static_cast<char32_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT));
    const char32_t got = simpleFold(static_cast<char32_t>(c));
    if (got != want && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "U+" << c << " folds to U+" << static_cast<UChar32>(got)
                    << ", ICU says U+" << static_cast<UChar32>(want);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace orvale::cli
