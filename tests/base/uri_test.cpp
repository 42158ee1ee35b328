/*
 * Checks how the text of a URL is taken apart: the scheme before a colon, percent escapes, and the
 * host with its port. The scheme and host tests walk a table, and SCOPED_TRACE names the row's
 * input when a check fails.
 */
#include "base/uri.h"

#include <gtest/gtest.h>

#include <optional>

namespace orvale::cli {
namespace {

// Finding a prefix and judging it are separate steps: "1ftp" and "+x" are returned but are no
// scheme names. "localhost:80" passes both, so a valid name does not prove that the text is a URL.
TEST(Scheme, PrefixIsTheRunBeforeAColonAndANameStartsWithALetter) {
  struct Case {
    const char* text;
    const char* prefix;
    bool name;
  };
  const Case cases[] = {
      {"http://h", "http", true},
      {"svn+SSH://h", "svn+SSH", true},
      {"1ftp://h", "1ftp", false},
      {"+x:y", "+x", false},
      {"://h", "", false},
      {"no-colon", "", false},
      {"a_b://h", "", false},
      {"http", "", false},
      {"localhost:80", "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(schemePrefix(c.text), c.prefix);
    EXPECT_EQ(isSchemeName(schemePrefix(c.text)), c.name);
  }
}

TEST(PercentDecode, DecodesValidEscapesAndLeavesStrayPercents) {
  EXPECT_EQ(percentDecode("a%20b%2fc%2F%e4%BD%a0"), "a b/c/\xe4\xbd\xa0");
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("%4"), "%4");
  EXPECT_EQ(percentDecode("%zz%4g"), "%zz%4g");
  // The length is given because a plain "\0" literal would convert to an empty string.
  EXPECT_EQ(percentDecode("%00"), std::string(1, '\0'));
  EXPECT_EQ(percentDecode("a+b%2B"), "a+b+");
  // A blank comes from a literal plus; the plus decoded from %2B stays a plus.
  EXPECT_EQ(percentDecode("a+b%2B", plusSign::blank), "a b+");
  EXPECT_TRUE(validEscapeAt("x%41", 1));
  EXPECT_FALSE(validEscapeAt("x%4", 1));
}

TEST(HostPort, SplitsNamesAtTheFirstColonAndLiteralsAtTheLastBracket) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    const char* port;
    bool bracketed;
    // Tells "example.com:" from "example.com", whose ports are both empty.
    bool colon;
    std::optional<hostPortFault> fault;
  };
  const Case cases[] = {
      {"example.com", "example.com", "", false, false, {}},
      {"example.com:80", "example.com", "80", false, true, {}},
      {"example.com:", "example.com", "", false, true, {}},
      {"a:b:c", "a", "b:c", false, true, {}},
      {":80", "", "80", false, true, {}},
      {"", "", "", false, false, {}},
      {"[::1]", "::1", "", true, false, {}},
      {"[::1]:8080", "::1", "8080", true, true, {}},
      {"[fe80::1%25a]b]:1", "fe80::1%25a]b", "1", true, true, {}},
      {"[]:", "", "", true, true, {}},
      {"[::1", nullptr, "", false, false, hostPortFault::noClosingBracket},
      {"[::1]x", nullptr, "", false, false, hostPortFault::textAfterBracket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto split = splitHostPort(c.text);
    // A refused split holds no host to read, so the row ends once its error is checked.
    if (c.host == nullptr) {
      ASSERT_FALSE(split);
      EXPECT_EQ(split.error(), *c.fault);
      continue;
    }
    ASSERT_TRUE(split);
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
    EXPECT_EQ(split->bracketed, c.bracketed);
    EXPECT_EQ(split->colon, c.colon);
  }
}

}  // namespace
}  // namespace orvale::cli
