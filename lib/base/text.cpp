#include "base/text.h"

#include <array>
#include <cstdio>

namespace orvale::cli {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

void appendHexByte(std::string& out, unsigned char byte, hexCase letters) {
  const std::string_view digits =
      letters == hexCase::lower ? "0123456789abcdef" : "0123456789ABCDEF";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

rune decodeRune(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  if (pos + need >= text.size()) return {0xFFFD, 1, false};
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1, false};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1, false};
  return {r, need + 1, true};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const rune r = decodeRune(text, start);
    if (!r.valid || !isSpace(r.value)) break;
    start += r.size;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t back = end - 1;
    while (back > start && end - back < 4 &&
           (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) {
      --back;
    }
    const rune r = decodeRune(text, back);
    if (!r.valid || back + r.size != end || !isSpace(r.value)) break;
    end = back;
  }
  return text.substr(start, end - start);
}

bool isBlank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const rune r = decodeRune(text, i);
    if (!r.valid || !isSpace(r.value)) return false;
    i += r.size;
  }
  return true;
}

namespace {

// Characters that are shown escaped although they are valid: controls, separators other than the
// plain space, format characters and the like, which would be invisible or confusing in a message.
bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r < 0xA0)) return false;
  if (r != 0x20 && isSpace(r)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
    return false;
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || (r & 0xFFFE) == 0xFFFE || r >= 0xF0000) return false;
  return true;
}

// The backslash form of a character that is not shown as itself.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  char buf[16];
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
  }
  out += buf;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < text.size();) {
    const rune r = decodeRune(text, i);
    if (!r.valid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (isPrintable(r.value)) {
      out.append(text.substr(i, r.size));
    } else {
      appendEscape(out, r.value);
    }
    i += r.size;
  }
  out += '"';
  return out;
}

void appendTerminalSafe(std::string& out, std::string_view text) {
  // Byte by byte: a C1 control is always the two bytes C2 80 to C2 9F, and C2 never continues
  // another character, so no decoding is needed to find them. The table marks the bytes that may
  // start a control, so the common byte costs one load and one test.
  static constexpr auto mayStartControl = [] {
    std::array<bool, 256> marks{};
    for (int b = 0; b < 0x20; ++b) marks[b] = b != '\t';
    marks[0x7F] = marks[0xC2] = true;
    return marks;
  }();
  std::size_t plain = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!mayStartControl[b]) continue;
    char32_t control = b;
    if (b == 0xC2) {
      if (i + 1 == text.size() || (static_cast<unsigned char>(text[i + 1]) & 0xE0) != 0x80) {
        continue;
      }
      control = static_cast<unsigned char>(text[i + 1]);
    }
    out.append(text.substr(plain, i - plain));
    appendEscape(out, control);
    if (control >= 0x80) ++i;
    plain = i + 1;
  }
  out.append(text.substr(plain));
}

std::string terminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendTerminalSafe(out, text);
  return out;
}

}  // namespace orvale::cli
