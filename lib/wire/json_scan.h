// What the syntax check and the binder share: white space, UTF-8 lengths and the scan over the
// plain bytes of a string. Private to the json_*.cpp files.
#pragma once

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "wire/json.h"
#if defined(__SSE2__) && !defined(ORVALE_JSON_SCALAR)
#include <emmintrin.h>
#define ORVALE_JSON_SSE2 1
#endif

namespace orvale::cli::jsonScan {

// The value of a JSON number's text; false when the text is more than the number or the value is
// beyond a double's range.
inline bool numberValue(std::string_view text, double& out) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
#else
  // libc++ 16 has no floating-point from_chars. strtod reads the same digits in the C locale,
  // which a program is in until it calls setlocale, and none of ours does.
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || copy.empty() || errno == ERANGE) return false;
  out = v;
  return true;
#endif
}

// One bit test rather than four compares: white space is looked for around every token.
inline bool isWS(char c) {
  constexpr std::uint64_t kSpaces =
      (1ULL << ' ') | (1ULL << '\t') | (1ULL << '\n') | (1ULL << '\r');
  const auto b = static_cast<unsigned char>(c);
  return b <= ' ' && ((1ULL << b) & kSpaces) != 0;
}

// Whether a byte inside a string needs no attention: anything but the quote, the backslash and
// control bytes (which only the syntax check meets; checked strings hold none).
inline bool isPlain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }

// The position of the first byte at or after pos that is not plain, or `size`. Answers are
// mostly long plain runs: the vector unit tests sixteen bytes at once, the tail goes byte by byte.
inline std::size_t plainEnd(const char* data, std::size_t pos, std::size_t size) {
#if defined(ORVALE_JSON_SSE2)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1F);
  for (; size - pos >= 16; pos += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      return pos + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
  }
#endif
  while (pos < size && isPlain(static_cast<unsigned char>(data[pos]))) ++pos;
  return pos;
}

// The length of the valid UTF-8 character at p (n bytes available), or 0 when p starts none.
inline std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  const auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Empties the scalar member `target` of a field of `kind`: what a lenient field keeps when the
// document's value could not be read into it.
inline void clearScalar(jsonKind kind, void* target) {
  if (kind == jsonKind::string) static_cast<std::string*>(target)->clear();
  if (kind == jsonKind::boolean) *static_cast<bool*>(target) = false;
  if (kind == jsonKind::integer) *static_cast<std::int64_t*>(target) = 0;
  if (kind == jsonKind::number) static_cast<std::optional<double>*>(target)->reset();
}

}  // namespace orvale::cli::jsonScan
