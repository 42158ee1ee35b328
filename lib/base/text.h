// Text helpers shared by the whole program (client and service): ASCII case and hexadecimal
// digits, UTF-8 decoding, trimming and quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvale::cli {

// ---- ASCII ----
// Protocol text (schemes, host names, header names, codings) compares ASCII letters without
// case and every other byte exactly, whatever the locale. Unicode folding is unicodeEqualFold.

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char32_t asciiLower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }
std::string asciiLower(std::string_view text);

// Whether a and b are the same text but for the case of ASCII letters.
bool asciiEqualFold(std::string_view a, std::string_view b);

// ASCII character classes, whatever the locale: the one home of these tests for the whole
// program, so that no reader writes its own (and none calls <cctype>, which reads the locale).
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isAsciiAlnum(char c) { return isAsciiDigit(c) || isAsciiLetter(c); }

// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool isHexDigit(char c) { return hexValue(c) >= 0; }

enum class hexCase { lower, upper };
// Appends `byte` as two hexadecimal digits.
void appendHexByte(std::string& out, unsigned char byte, hexCase letters);

// One decoded character: its code point and how many bytes it took. A byte that does not start a
// valid UTF-8 sequence decodes as {U+FFFD, 1, false}.
struct rune {
  char32_t value = 0;
  std::size_t size = 0;
  bool valid = false;
};

// Decodes the character that starts at text[pos] (pos < text.size()).
rune decodeRune(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of `r` to `out`.
void appendRune(std::string& out, char32_t r);

// Whether `r` is white space for trimming.
bool isSpace(char32_t r);

// Removes white space from both ends. An invalid UTF-8 byte is not white space and stops it.
std::string_view trim(std::string_view text);
// Whether `text` trims to nothing; cheaper than trim when only that is wanted.
bool isBlank(std::string_view text);

// The "%q" form: double quotes around the text; backslash before " and \; \a \b \f \n \r \t \v;
// other control and unprintable characters as \xHH, \uHHHH or \UHHHHHHHH; each invalid UTF-8 byte
// as \xHH; printable characters, Chinese ones included, unchanged.
std::string quote(std::string_view text);

// Appends `text` made harmless for a terminal, for text that came from the service: every C0
// control but tab, DEL and every C1 control is written as quote() writes it (\n, \x1b, \u009b),
// without quotes around the whole; every other byte, invalid UTF-8 included, stays as it is.
void appendTerminalSafe(std::string& out, std::string_view text);
std::string terminalSafe(std::string_view text);

}  // namespace orvale::cli
