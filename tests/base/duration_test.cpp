/*
 * Pins down the duration text syntax from both directions: which strings parseDuration turns into
 * a count of nanoseconds, the exact message for those it refuses, and the spelling durationText
 * gives a value. The tests walk tables and mark the current row with SCOPED_TRACE, so a failure
 * names its input. The last test joins the two functions by parsing what was printed and expecting
 * the same integer back.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvale::cli {
namespace {

constexpr duration kMax = std::numeric_limits<duration>::max();
// The magnitude of kMin is one more than kMax, so a parser that builds a positive value and
// negates it at the end needs a special case or a wider type.
constexpr duration kMin = std::numeric_limits<duration>::min();

TEST(ParseDuration, AcceptsTheSyntax) {
  struct Case {
    std::string in;
    duration want;
  };
  // Terms add up in whatever order they come, so "1s1h" is 3601 seconds. A part below one
  // nanosecond is cut, giving 1 for "1.9ns", yet the long run of nines must come out as two full
  // seconds, which exact integer truncation would not give.
  const Case cases[] = {
      {"10s", 10 * kSecond},
      {"1h30m", 5'400'000'000'000},
      {"90m", 5'400'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"0.0s", 0},
      {"-1.5s", -1'500'000'000},
      {".5s", 500'000'000},
      {"5.s", 5 * kSecond},
      {"1us", 1000},
      {"1\xc2\xb5s", 1000},
      {"1\xce\xbcs", 1000},
      {"1ns", 1},
      {"1ms", 1'000'000},
      {"1s1s", 2 * kSecond},
      {"1s1h", 3'601 * kSecond},
      {"1.9ns", 1},
      {"0.1ns", 0},
      {"0.000000001s", 1},
      {"1.99999999999999999999999s", 2 * kSecond},
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h", duration{2562047} * 3'600 * kSecond},
      {"+5m", 300 * kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDuration, RefusesWithTheExactText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A unit runs up to the next digit or dot, hence "s-" in "1s-2s". In "1.2.3s" a dot follows 1.2
  // directly, so the unit is missing. 2562048h is the first whole hour past kMax. Inside the raw
  // strings \xe7 is four visible characters, not one byte.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"+", R"(time: invalid duration "+")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"1s-2s", R"(time: unknown unit "s-" in duration "1s-2s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"5000000h5000000h", R"(time: invalid duration "5000000h5000000h")"},
      {"\"1s\"", R"(time: invalid duration "\"1s\"")"},
      {"5", R"(time: missing unit in duration "5")"},
      {".5", R"(time: missing unit in duration ".5")"},
      {"00", R"(time: missing unit in duration "00")"},
      {"5.", R"(time: missing unit in duration "5.")"},
      {"1.2.3s", R"(time: missing unit in duration "1.2.3s")"},
      {"30sec", R"(time: unknown unit "sec" in duration "30sec")"},
      {"10S", R"(time: unknown unit "S" in duration "10S")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1h-30m", R"(time: unknown unit "h-" in duration "1h-30m")"},
      {"1e3s", R"(time: unknown unit "e" in duration "1e3s")"},
      {"1x.5", R"(time: unknown unit "x" in duration "1x.5")"},
      {"10\xe7\xa7\x92", R"(time: unknown unit "\xe7\xa7\x92" in duration "10\xe7\xa7\x92")"},
      // A tab is escaped, DEL stays a raw byte, a backslash is doubled.
      {"1\t\x7f\\\xff",
       "time: unknown unit \"\\x09\x7f\\\\\\xff\" in duration \"1\\x09\x7f\\\\\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(DurationText, WritesTheCanonicalFormAndReadsBack) {
  struct Case {
    duration in;
    std::string want;
  };
  // From one minute up, the smaller units are written even when zero, and hours never turn into
  // days.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5\xc2\xb5s"},
      {1'000'001, "1.000001ms"},
      {100'000'000, "100ms"},
      {1'500'000'000, "1.5s"},
      {10 * kSecond, "10s"},
      {60 * kSecond, "1m0s"},
      {90 * kSecond, "1m30s"},
      {3'600 * kSecond, "1h0m0s"},
      {3'600 * kSecond + 500'000'000, "1h0m0.5s"},
      {(2 * 3'600 + 45 * 60) * kSecond, "2h45m0s"},
      {24 * 3'600 * kSecond, "24h0m0s"},
      {-5 * kSecond, "-5s"},
      {-1, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationText(c.in), c.want);
    auto back = parseDuration(durationText(c.in));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace orvale::cli
