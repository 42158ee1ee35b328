#include "base/ipaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace orvale::cli {
namespace {

TEST(ParseIP, ReadsBothFamiliesIntoOneForm) {
  struct Case {
    const char* text;
    bool ok;
    ipBytes want;
  };
  const ipBytes v4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const ipBytes loop6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Case cases[] = {
      {"10.0.0.1", true, v4},
      {"::ffff:10.0.0.1", true, v4},
      {"::FFFF:a00:1", true, v4},
      {"::1", true, loop6},
      {"0:0:0:0:0:0:0:1", true, loop6},
      {"010.0.0.1", false, {}},
      {"10.0.0", false, {}},
      {"10.0.0.256", false, {}},
      {"1::2::3", false, {}},
      {"1:2:3:4:5:6:7:8::", false, {}},  // "::" standing for no group
      {"fe80::1%eth0", false, {}},       // the caller cuts the zone
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseIP(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(isIPv4(*parseIP("0.0.0.0")));
  EXPECT_FALSE(isIPv4(*parseIP("::")));
}

// The reader must agree with the C library's on every text, so that moving a caller from one to
// the other changes nothing. The texts are made of pieces that sit on the rules' edges.
TEST(ParseIP, AgreesWithTheCLibrary) {
  const char* pieces[] = {"",        "0",   "1", "ff",  "FfFf",  "12345", "g",
                          ":",       "::",  ".", "255", "256",   "01",    "00",
                          "1.2.3.4", ":::", "%", "1.2", "0.0.0", " ",     "ffff"};
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> count(1, 12);
  int accepted4 = 0, accepted6 = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    for (int n = count(random); n > 0; --n) text += pieces[pick(random)];
    SCOPED_TRACE(text);
    unsigned char want[16] = {};
    const bool ok4 = inet_pton(AF_INET, text.c_str(), want) == 1;
    const auto got4 = parseIPv4(text);
    ASSERT_EQ(got4.has_value(), ok4);
    if (ok4) {
      ++accepted4;
      ASSERT_EQ(std::memcmp(got4->data() + 12, want, 4), 0);
    }
    const bool ok6 = inet_pton(AF_INET6, text.c_str(), want) == 1;
    const auto got6 = parseIPv6(text);
    ASSERT_EQ(got6.has_value(), ok6);
    if (ok6) {
      ++accepted6;
      ASSERT_EQ(std::memcmp(got6->data(), want, 16), 0);
    }
  }
  // Enough of the texts are addresses for the comparison to mean something.
  EXPECT_GT(accepted4, 50);
  EXPECT_GT(accepted6, 500);
}

}  // namespace
}  // namespace orvale::cli
