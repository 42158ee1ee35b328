/*
 * Checks that asciiHostName turns each non-ASCII label into its xn-- form, and that needsASCIIForm
 * tells which names need this.
 */
#include "client/idna.h"

#include <gtest/gtest.h>

namespace orvale::cli {
namespace {

TEST(AsciiHostName, WritesNonASCIILabelsInPunycode) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // The ideographic, full-width and half-width stops separate labels like a dot, and a trailing
  // one stays as a dot. The last input is not valid UTF-8 and must be refused.
  const Case cases[] = {
      {"例子", "xn--fsqu00a"},
      {"例子.中国", "xn--fsqu00a.xn--fiqs8s"},
      {"例子。中国", "xn--fsqu00a.xn--fiqs8s"},  // ideographic full stop
      {"例子．中国｡", "xn--fsqu00a.xn--fiqs8s."},
      {"Bücher.Example", "xn--bcher-kva.example"},
      {"münchen", "xn--mnchen-3ya"},
      {"api.例子", "api.xn--fsqu00a"},
      // RFC 3492's sample (Chinese, simplified).
      {"他们为什么不说中文", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"😀", "xn--e28h"},
      {"a\xff", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = asciiHostName(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(needsASCIIForm("Example.COM"));
  EXPECT_TRUE(needsASCIIForm("例子"));
}

}  // namespace
}  // namespace orvale::cli
