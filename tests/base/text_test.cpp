/*
 * Checks the byte-level text helpers, and how Error keeps its message and condition when wrapped.
 * Most inputs sit on a boundary: the characters next to a letter or digit range, cut or invalid
 * UTF-8, and code points close to the control characters. Two escaping functions are covered with
 * different rules: quote adds quotation marks and escapes tabs and backslashes, while terminalSafe
 * leaves those alone and rewrites other control characters.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace orvale::cli {
namespace {

// Only the 26 ASCII letters change case: the bytes around them and every non-ASCII byte (UTF-8
// of "É", the Kelvin sign) stay as they are, whatever the locale.
TEST(ASCIICase, FoldsLettersOnly) {
  EXPECT_EQ(asciiLower("@AZ[`az{ É\xe2\x84\xaa Gzip-X"), "@az[`az{ É\xe2\x84\xaa gzip-x");
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // "@" and "`", "[" and "{", and the last bytes of É and é differ just in bit 0x20, as letter
  // cases do. Folding by setting that bit without a range check would wrongly match them.
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"", "", true},
      {"gzip", "gzip ", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é
      {"\xe2\x84\xaa", "k", false},     // Kelvin sign
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(asciiEqualFold(c.a, c.b), c.want);
    EXPECT_EQ(asciiEqualFold(c.b, c.a), c.want);
  }
}

TEST(Hex, DigitValuesAndTheirTwoDigitForm) {
  // Each digit range with its neighbours on both sides.
  const std::string_view text = "/09:@AFG`afg";
  const int want[] = {-1, 0, 9, -1, -1, 10, 15, -1, -1, 10, 15, -1};
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(hexValue(text[i]), want[i]) << text[i];
  EXPECT_EQ(hexValue('\0'), -1);
  // This byte is negative where char is signed, so it must not be used directly as a table index.
  EXPECT_EQ(hexValue('\xe6'), -1);
  std::string out;
  for (unsigned char b : {0x00, 0x0f, 0xa0, 0xff}) appendHexByte(out, b, hexCase::lower);
  for (unsigned char b : {0x0f, 0xa0, 0xff}) appendHexByte(out, b, hexCase::upper);
  EXPECT_EQ(out, "000fa0ff0FA0FF");
}

TEST(Trim, RemovesTheWhiteSpaceSetAndStopsAtInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Trimming works on decoded characters, as most of these spaces take two or three bytes. An
  // invalid byte counts as content: the blanks outside it go and those inside stay.
  const Case cases[] = {
      {"ascii", " \t\r\n\v\fx y\n ", "x y"},
      {"ideographic space", "\u3000key\u3000", "key"},
      {"nbsp nel and separators", "\u00a0\u0085\u2028a\u2029\u202f\u205f", "a"},
      {"en quad to hair space", "\u2000\u200ab\u1680", "b"},
      {"zero width space is no white space", "\u200bc", "\u200bc"},
      {"invalid byte stops trimming", " \xff x \xfe ", "\xff x \xfe"},
      {"only blanks", " \u3000 ", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trim(c.in), c.want);
    EXPECT_EQ(isBlank(c.in), c.want.empty());
  }
}

TEST(Quote, EscapesLikeTheMessagesNeed) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\x1b", "\"\\n\\t\\x1b\""},
      {"秒", "\"秒\""},
      {"\xe7\xa7", "\"\\xe7\\xa7\""},
      {"\u00a0\u2028", "\"\\u00a0\\u2028\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(TerminalSafe, EscapesControlsAndKeepsEveryOtherByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // U+009B is escaped when encoded as C2 9B, but a bare 9B byte is kept. U+00C2 encodes as C3 82,
  // so testing single bytes for the C1 range would damage it.
  const Case cases[] = {
      {"plain text and Chinese", "示例网络 AS1", "示例网络 AS1"},
      {"tab stays", "a\tb", "a\tb"},
      {"line breaks", "a\r\nb\n", "a\\r\\nb\\n"},
      {"retitle by OSC", "\x1b]0;pwned\x07x", "\\x1b]0;pwned\\ax"},
      {"clear screen by CSI", "\x1b[2J", "\\x1b[2J"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 controls", "\u0085x\u009b2J\u0080", "\\u0085x\\u009b2J\\u0080"},
      {"no-break space is no control", "\u00a0\u00c2", "\u00a0\u00c2"},
      {"invalid bytes stay, a lone C2 too", "\x9b\xff\xc2", "\x9b\xff\xc2"},
      {"quotes and backslashes stay", "\"\\x1b\"", "\"\\x1b\""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalSafe(c.in), c.want);
  }
}

TEST(Error, WrapKeepsTextAndCondition) {
  Error inner("open x: no such file or directory",
              std::make_error_code(std::errc::no_such_file_or_directory));
  Error outer = Error::wrap("读取配置文件失败: ", Error::wrap("more: ", inner));
  EXPECT_EQ(outer.text(), "读取配置文件失败: more: open x: no such file or directory");
  EXPECT_TRUE(outer.is(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(outer.is(std::errc::permission_denied));
  // cause() goes back one level only, to the "more: " error and not to the innermost one.
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "more: open x: no such file or directory");
}

}  // namespace
}  // namespace orvale::cli
