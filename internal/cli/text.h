// Text helpers shared by the whole program: UTF-8 decoding, trimming and quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvale::cli {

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
