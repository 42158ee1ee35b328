#include "cli/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/text.h"

namespace orvale::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ---- case folding ----------------------------------------------------------------------------

// A run of code points whose lower-case forms follow one pattern: a fixed offset for the whole
// run, or alternating upper/lower pairs starting on an even or an odd code point.
enum class foldPattern : std::uint8_t { offset, pairsEven, pairsOdd };
struct foldRange {
  char32_t lo, hi;
  foldPattern pattern;
  std::int32_t delta;  // offset pattern only
};

// Upper-case ranges of the scripts member names plausibly use; sorted by `lo`.
constexpr foldRange kLowerRanges[] = {
    {0x0041, 0x005A, foldPattern::offset, 32},    // Latin
    {0x00C0, 0x00D6, foldPattern::offset, 32},    // Latin-1
    {0x00D8, 0x00DE, foldPattern::offset, 32},    //
    {0x0100, 0x012F, foldPattern::pairsEven, 0},  // Latin Extended-A
    {0x0132, 0x0137, foldPattern::pairsEven, 0},  //
    {0x0139, 0x0148, foldPattern::pairsOdd, 0},   //
    {0x014A, 0x0177, foldPattern::pairsEven, 0},  //
    {0x0179, 0x017E, foldPattern::pairsOdd, 0},   //
    {0x0370, 0x0373, foldPattern::pairsEven, 0},  // Greek
    {0x0376, 0x0377, foldPattern::pairsEven, 0},  //
    {0x0388, 0x038A, foldPattern::offset, 37},    //
    {0x038E, 0x038F, foldPattern::offset, 63},    //
    {0x0391, 0x03A1, foldPattern::offset, 32},    //
    {0x03A3, 0x03AB, foldPattern::offset, 32},    //
    {0x03D8, 0x03EF, foldPattern::pairsEven, 0},  //
    {0x03FD, 0x03FF, foldPattern::offset, -130},  //
    {0x0400, 0x040F, foldPattern::offset, 80},    // Cyrillic
    {0x0410, 0x042F, foldPattern::offset, 32},    //
    {0x0460, 0x0481, foldPattern::pairsEven, 0},  //
    {0x048A, 0x04BF, foldPattern::pairsEven, 0},  //
    {0x04C1, 0x04CE, foldPattern::pairsOdd, 0},   //
    {0x04D0, 0x052F, foldPattern::pairsEven, 0},  //
    {0x0531, 0x0556, foldPattern::offset, 48},    // Armenian
    {0x1E00, 0x1E95, foldPattern::pairsEven, 0},  // Latin Extended Additional
    {0x1EA0, 0x1EFF, foldPattern::pairsEven, 0},  //
    {0x1F08, 0x1F0F, foldPattern::offset, -8},    // Greek Extended (main runs)
    {0x1F18, 0x1F1D, foldPattern::offset, -8},    //
    {0x1F28, 0x1F2F, foldPattern::offset, -8},    //
    {0x1F38, 0x1F3F, foldPattern::offset, -8},    //
    {0x1F48, 0x1F4D, foldPattern::offset, -8},    //
    {0x1F68, 0x1F6F, foldPattern::offset, -8},    //
    {0x2160, 0x216F, foldPattern::offset, 16},    // Roman numerals
    {0x24B6, 0x24CF, foldPattern::offset, 26},    // circled letters
    {0x2C00, 0x2C2F, foldPattern::offset, 48},    // Glagolitic
    {0xA640, 0xA66D, foldPattern::pairsEven, 0},  // Cyrillic Extended-B
    {0xA680, 0xA69B, foldPattern::pairsEven, 0},  //
    {0xFF21, 0xFF3A, foldPattern::offset, 32},    // full-width Latin
    {0x10400, 0x10427, foldPattern::offset, 40},  // Deseret
};

// Single code points whose folding no range covers: the compatibility letters that fold into
// another letter's class (KELVIN SIGN into k, LONG S into s, and so on).
struct foldPair {
  char32_t from, to;
};
constexpr foldPair kSpecialFolds[] = {
    {0x00B5, 0x03BC},  // MICRO SIGN -> mu
    {0x0130, 0x0069},  // I WITH DOT ABOVE -> i
    {0x0131, 0x0069},  // DOTLESS I -> i
    {0x017F, 0x0073},  // LONG S -> s
    {0x0178, 0x00FF},  // Y WITH DIAERESIS
    {0x0345, 0x03B9},  // YPOGEGRAMMENI -> iota
    {0x037F, 0x03F3},  // YOT
    {0x0386, 0x03AC},  // ALPHA WITH TONOS
    {0x038C, 0x03CC},  // OMICRON WITH TONOS
    {0x03C2, 0x03C3},  // FINAL SIGMA -> sigma
    {0x03CF, 0x03D7},  // KAI
    {0x03D0, 0x03B2},  // BETA SYMBOL
    {0x03D1, 0x03B8},  // THETA SYMBOL
    {0x03D5, 0x03C6},  // PHI SYMBOL
    {0x03D6, 0x03C0},  // PI SYMBOL
    {0x03F0, 0x03BA},  // KAPPA SYMBOL
    {0x03F1, 0x03C1},  // RHO SYMBOL
    {0x03F4, 0x03B8},  // CAPITAL THETA SYMBOL
    {0x03F5, 0x03B5},  // LUNATE EPSILON
    {0x03F7, 0x03F8},  // SHO
    {0x03F9, 0x03F2},  // LUNATE SIGMA
    {0x03FA, 0x03FB},  // SAN
    {0x04C0, 0x04CF},  // PALOCHKA
    {0x1E9B, 0x1E61},  // LONG S WITH DOT ABOVE
    {0x1E9E, 0x00DF},  // CAPITAL SHARP S -> sharp s
    {0x1FBE, 0x03B9},  // PROSGEGRAMMENI -> iota
    {0x2126, 0x03C9},  // OHM SIGN -> omega
    {0x212A, 0x006B},  // KELVIN SIGN -> k
    {0x212B, 0x00E5},  // ANGSTROM SIGN -> a with ring
};

// The representative of r's simple case-folding class.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  for (const auto& p : kSpecialFolds) {
    if (p.from == r) return p.to;
  }
  for (const auto& range : kLowerRanges) {
    if (r < range.lo) break;
    if (r > range.hi) continue;
    switch (range.pattern) {
      case foldPattern::offset:
        return static_cast<char32_t>(static_cast<std::int32_t>(r) + range.delta);
      case foldPattern::pairsEven:
        return r | 1;
      case foldPattern::pairsOdd:
        return (r & 1) ? r + 1 : r;
    }
  }
  return r;
}

// ---- syntax check --------------------------------------------------------------------------

// One bit test rather than four compares: white space is looked for around every token.
inline bool isWS(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= ' ' &&
         ((1ULL << b) & ((1ULL << ' ') | (1ULL << '\t') | (1ULL << '\n') | (1ULL << '\r'))) != 0;
}

// String bytes that need no attention: everything but the quote, the backslash and control
// bytes (and, for decoding, bytes of non-ASCII characters). Answers are mostly such runs, so
// they are stepped over by table lookup rather than by a chain of tests per byte.
struct byteClasses {
  bool checkPlain[256] = {};   // the syntax check: any byte but " \ and controls
  bool decodePlain[256] = {};  // decoding: ASCII only, so UTF-8 is validated
  constexpr byteClasses() {
    for (int c = 0x20; c < 256; ++c) {
      checkPlain[c] = c != '"' && c != '\\';
      decodePlain[c] = checkPlain[c] && c < 0x80;
    }
  }
};
constexpr byteClasses kBytes;

// The position of the first byte at or after pos that is not plain for the syntax check (or,
// with `asciiOnly`, for decoding), or `size`. Where the vector unit is known to be there, sixteen
// bytes are tested at once; the tail goes by the table.
#if defined(__SSE2__)
struct vectorConstants {
  alignas(16) char quote[16];
  alignas(16) char backslash[16];
  alignas(16) char lastControl[16];
  // Three-byte characters back to back: the bits that tell a lead byte (1110xxxx) and a
  // continuation byte (10xxxxxx), what they must be, and the two lead bytes whose second byte
  // has a narrower range.
  alignas(16) char shapeMask[16];
  alignas(16) char shape[16];
  alignas(16) char leadE0[16];
  alignas(16) char leadED[16];
  constexpr vectorConstants()
      : quote{}, backslash{}, lastControl{}, shapeMask{}, shape{}, leadE0{}, leadED{} {
    for (int i = 0; i < 16; ++i) {
      quote[i] = '"';
      backslash[i] = '\\';
      lastControl[i] = 0x1F;
      shapeMask[i] = static_cast<char>(i % 3 == 0 ? 0xF0 : 0xC0);
      shape[i] = static_cast<char>(i % 3 == 0 ? 0xE0 : 0x80);
      leadE0[i] = static_cast<char>(0xE0);
      leadED[i] = static_cast<char>(0xED);
    }
  }
};
// Loaded from memory: building them in registers took more instructions than the compares.
constexpr vectorConstants kVector;
#endif

template <bool asciiOnly>
inline std::size_t plainEnd(const char* data, std::size_t pos, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_load_si128(reinterpret_cast<const __m128i*>(kVector.quote));
  const __m128i backslash = _mm_load_si128(reinterpret_cast<const __m128i*>(kVector.backslash));
  const __m128i lastControl = _mm_load_si128(reinterpret_cast<const __m128i*>(kVector.lastControl));
  while (size - pos >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Decoding only runs over checked strings, which hold no control bytes.
    if constexpr (!asciiOnly) {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
    }
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if constexpr (asciiOnly) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));
    if (mask != 0) return pos + static_cast<std::size_t>(std::countr_zero(mask));
    pos += 16;
  }
#endif
  const auto& plain = asciiOnly ? kBytes.decodePlain : kBytes.checkPlain;
  while (pos < size && plain[static_cast<unsigned char>(data[pos])]) ++pos;
  return pos;
}

// The length of the valid UTF-8 character at p (n bytes available), or 0 when p starts no
// valid character. The common case of the decoding loop, kept here so it inlines.
inline std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char b = p[0];
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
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
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The offending character as the messages show it: 'x', '\n', '\xff'.
std::string quoteChar(std::string_view doc, std::size_t pos) {
  if (doc[pos] == '\'') return "'\\''";
  if (doc[pos] == '"') return "'\"'";
  std::string q = quote(doc.substr(pos, decodeRune(doc, pos).size));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

std::unexpected<Error> syntaxError(std::string_view doc, std::size_t pos, std::string_view where) {
  if (pos >= doc.size()) return fail("unexpected end of JSON input");
  return fail("invalid character " + quoteChar(doc, pos) + " " + std::string(where) +
              " at offset " + std::to_string(pos));
}

// The number of elements of an array that opens at `at`, noted by the syntax check so that a list
// of records can be given its length before it is read instead of growing element by element.
struct arrayLength {
  std::size_t at;
  std::size_t count;
};

// The checks return false on the first syntax error and leave its description in `failure`, so
// that the common path passes a flag around rather than a Status per token.
struct checker {
  std::string_view doc;
  std::size_t pos = 0;
  Status failure;
  std::vector<arrayLength>* lengths = nullptr;  // when wanted: the longer arrays, by position
  static constexpr std::size_t kNotedLength = 8;

  [[gnu::cold]] [[gnu::noinline]] bool bad(std::size_t at, std::string_view where) {
    failure = syntaxError(doc, at, where);
    return false;
  }

  char at() const { return pos < doc.size() ? doc[pos] : '\0'; }
  bool end() const { return pos >= doc.size(); }
  void skipWS() {
    while (pos < doc.size() && isWS(doc[pos])) ++pos;
  }

  // The common string, a plain run and its closing quote, inline; anything else goes on in
  // stringRest from the byte that ended the run.
  bool string() {
    pos = plainEnd<false>(doc.data(), pos + 1, doc.size());
    if (pos < doc.size() && doc[pos] == '"') {
      ++pos;
      return true;
    }
    return stringRest();
  }

  [[gnu::noinline]] bool stringRest() {
    for (;;) {
      pos = plainEnd<false>(doc.data(), pos, doc.size());
      if (end()) return bad(pos, "");
      const char c = doc[pos];
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c != '\\') return bad(pos, "in string literal");  // a control byte
      ++pos;
      if (end()) return bad(pos, "");
      switch (doc[pos]) {
        case 'u':
          for (int i = 0; i < 4; ++i) {
            ++pos;
            if (end()) return bad(pos, "");
            if (!isHex(doc[pos])) return bad(pos, "in \\u hexadecimal character escape");
          }
          break;
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        default:
          return bad(pos, "in string escape code");
      }
      ++pos;
    }
  }

  bool digits() {
    if (end()) return bad(pos, "");
    if (!isDigit(doc[pos])) return bad(pos, "in numeric literal");
    while (!end() && isDigit(doc[pos])) ++pos;
    return true;
  }

  bool number() {
    if (at() == '-') ++pos;
    if (at() == '0') {
      ++pos;
    } else if (!digits()) {
      return false;
    }
    if (at() == '.') {
      ++pos;
      if (!digits()) return false;
    }
    if (at() == 'e' || at() == 'E') {
      ++pos;
      if (at() == '+' || at() == '-') ++pos;
      if (!digits()) return false;
    }
    return true;
  }

  // Whether the literal `w` (four or five letters) is at pos, stepping over it if so: the first
  // four letters in one compare.
  bool word(std::string_view w) {
    if (doc.size() - pos < w.size()) return false;
    std::uint32_t have, want;
    std::memcpy(&have, doc.data() + pos, 4);
    std::memcpy(&want, w.data(), 4);
    if (have != want || (w.size() > 4 && doc[pos + 4] != w[4])) return false;
    pos += w.size();
    return true;
  }

  // A literal letter by letter, for the message naming the letter that differs.
  bool literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos) {
      if (end()) return bad(pos, "");
      if (doc[pos] != word[i]) {
        return bad(pos, "in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
    }
    return true;
  }

  // One scalar, or the opening of a container (pushed on `stack`); `opened` tells which.
  bool valueStart(std::vector<char>& stack, bool& opened) {
    opened = false;
    if (end()) return bad(pos, "");
    switch (doc[pos]) {
      case '{':
      case '[':
        stack.push_back(doc[pos]);
        ++pos;
        opened = true;
        return true;
      case '"':
        return string();
      case 't':
        return word("true") || literal("true");
      case 'f':
        return word("false") || literal("false");
      case 'n':
        return word("null") || literal("null");
      default:
        if (doc[pos] == '-' || isDigit(doc[pos])) return number();
        return bad(pos, "looking for beginning of value");
    }
  }

  // Compact documents have no white space around names: the expected byte is tested first.
  [[gnu::always_inline]] bool key() {
    if (end() || doc[pos] != '"') {
      skipWS();
      if (end() || doc[pos] != '"') return bad(pos, "looking for beginning of object key string");
    }
    if (!string()) return false;
    if (end() || doc[pos] != ':') {
      skipWS();
      if (at() != ':' || end()) return bad(pos, "after object key");
    }
    ++pos;
    return true;
  }

  // Iterative so that deep nesting costs heap, not stack.
  Status run() {
    if (!walk()) return std::move(failure);
    return {};
  }

  bool walk() {
    std::vector<char> stack;
    std::vector<arrayLength> arrays;  // the open non-empty arrays, when lengths are wanted
    bool needValue = true;
    for (;;) {
      // The usual tokens of a compact document first: a string value, then a comma.
      if (needValue && pos < doc.size() && doc[pos] == '"') {
        if (!string()) return false;
        needValue = false;
        if (pos < doc.size() && doc[pos] == ',' && !stack.empty()) {
          ++pos;
          if (stack.back() == '{') {
            if (!key()) return false;
          } else if (lengths != nullptr) {
            ++arrays.back().count;
          }
          needValue = true;
          continue;
        }
      }
      if (needValue) {
        skipWS();
        bool opened = false;
        if (!valueStart(stack, opened)) return false;
        if (opened) {
          const std::size_t openedAt = pos - 1;
          skipWS();
          const char close = stack.back() == '{' ? '}' : ']';
          if (at() == close && !end()) {
            ++pos;
            stack.pop_back();
          } else if (stack.back() == '{') {
            if (!key()) return false;
            continue;
          } else {
            if (lengths != nullptr) arrays.push_back({openedAt, 1});
            continue;
          }
        }
        needValue = false;
      }
      skipWS();
      if (stack.empty()) {
        if (!end()) return bad(pos, "after top-level value");
        return true;
      }
      const bool inObject = stack.back() == '{';
      if (end()) return bad(pos, "");
      const char c = doc[pos];
      if (c == ',') {
        ++pos;
        if (inObject) {
          if (!key()) return false;
        } else if (lengths != nullptr) {
          ++arrays.back().count;
        }
        needValue = true;
      } else if (c == (inObject ? '}' : ']')) {
        ++pos;
        stack.pop_back();
        if (!inObject && lengths != nullptr) {
          if (arrays.back().count >= kNotedLength) lengths->push_back(arrays.back());
          arrays.pop_back();
        }
      } else {
        return bad(pos, inObject ? "after object key:value pair" : "after array element");
      }
    }
  }
};

// ---- binding -------------------------------------------------------------------------------

// Where the value being read sits: a chain through the callers' frames, so that descending costs
// nothing and the member names are only put together when a mismatch is described.
struct pathLink {
  const pathLink* up;
  std::string_view key;
  std::size_t index;
  bool isIndex;
};

// The character a one-letter escape stands for; ", \ and / stand for themselves.
char unescaped(char e) {
  switch (e) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return e;
  }
}

unsigned hexValue(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// Copies up to sixteen bytes as two overlapping words (or single bytes) from each end: member
// values are mostly this short, and a call to memcpy cost more than the copy.
inline void copyShort(char* to, const char* from, std::size_t size) {
  const auto move = [&](auto word, std::size_t at) {
    std::memcpy(&word, from + at, sizeof word);
    std::memcpy(to + at, &word, sizeof word);
  };
  if (size >= 8) {
    move(std::uint64_t{}, 0);
    move(std::uint64_t{}, size - 8);
  } else if (size >= 4) {
    move(std::uint32_t{}, 0);
    move(std::uint32_t{}, size - 4);
  } else if (size > 0) {
    to[0] = from[0];
    to[size / 2] = from[size / 2];
    to[size - 1] = from[size - 1];
  }
}

// Replaces the contents of `out` without the generality (and the cost) of assign(); a short value
// that fits the string's buffer is copied in place.
inline void setString(std::string& out, const char* text, std::size_t size) {
  if (size <= 16 && size <= out.capacity()) {
    out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
      copyShort(buffer, text, size);
      return size;
    });
    return;
  }
  out.clear();
  out.append(text, size);
}

// Whether a member name is a table key. Names are short, so up to sixteen bytes are compared as
// two overlapping words from each end rather than by a call to memcmp.
inline bool sameName(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  if (n >= 8 && n <= 16) {
    return load(a.data(), std::uint64_t{}) == load(b.data(), std::uint64_t{}) &&
           load(a.data() + n - 8, std::uint64_t{}) == load(b.data() + n - 8, std::uint64_t{});
  }
  if (n >= 4 && n < 8) {
    return load(a.data(), std::uint32_t{}) == load(b.data(), std::uint32_t{}) &&
           load(a.data() + n - 4, std::uint32_t{}) == load(b.data() + n - 4, std::uint32_t{});
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return a == b;
}

// Reads a validated document; every scan below may rely on the syntax being correct.
struct binder {
  std::string_view doc;
  std::size_t pos = 0;
  std::string mismatch;                  // first one only
  std::span<const arrayLength> lengths;  // from the syntax check, by position

  // Only called where the syntax guarantees a token ahead (the reader never looks past the
  // outermost closing brace), so the end of the input needs no test.
  void skipWS() {
    while (isWS(doc[pos])) ++pos;
  }

  unsigned hex4(std::size_t at) const {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v * 16 + hexValue(doc[at + i]);
    return v;
  }

  // Decodes the string at pos into `out`: escapes resolved, invalid UTF-8 bytes and unpaired
  // surrogate escapes each turned into U+FFFD.
  [[gnu::always_inline]] void readString(std::string& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
    const std::size_t start = ++pos;
    if (bytes[pos] == '"') {  // optional members are often sent empty
      out.clear();
      ++pos;
      return;
    }
    // Nearly every string is valid UTF-8 without escapes: copy it in one go.
#if defined(__SSE2__)
    if (skipBlocks()) {
      setString(out, doc.data() + start, pos - start);
      ++pos;
      return;
    }
#endif
    for (;;) {
      pos = plainEnd<true>(doc.data(), pos, doc.size());
      const unsigned char c = bytes[pos];
      if (c == '"') {
        setString(out, doc.data() + start, pos - start);
        ++pos;
        return;
      }
      if (c < 0x80) break;
      std::size_t size = 0;
      do {  // text in other scripts comes as a run of multi-byte characters
        if (std::endian::native == std::endian::little && doc.size() - pos >= 8) {
          // Two three-byte characters at once, when neither lead byte is E0 or ED (the only
          // ones whose second byte has a narrower range).
          std::uint64_t w;
          std::memcpy(&w, bytes + pos, 8);
          const auto lowNibble = [](std::uint64_t lead) { return lead & 0x0F; };
          if ((w & 0xC0C0F0C0C0F0) == 0x8080E08080E0 && lowNibble(w) != 0 && lowNibble(w) != 0xD &&
              lowNibble(w >> 24) != 0 && lowNibble(w >> 24) != 0xD) {
            size = 6;
            pos += 6;
            continue;
          }
        }
        const unsigned char b = bytes[pos];
        // A three-byte character (most of the BMP) that is neither overlong nor a surrogate; the
        // closing quote and the object's brace follow, so the two bytes after it can be read.
        if (b >= 0xE1 && b != 0xED && b <= 0xEF && (bytes[pos + 1] & 0xC0) == 0x80 &&
            (bytes[pos + 2] & 0xC0) == 0x80) {
          size = 3;
        } else {
          size = utf8Length(bytes + pos, doc.size() - pos);
        }
        pos += size;
      } while (size != 0 && bytes[pos] >= 0x80);
      if (size == 0) break;
      if (bytes[pos] == '"') {  // text wholly in another script ends here, without another scan
        setString(out, doc.data() + start, pos - start);
        ++pos;
        return;
      }
    }
    decodeRest(out, start);
  }

#if defined(__SSE2__)
  // Steps over sixteen bytes of a string at a time while, before its closing quote (or a
  // backslash), they are all ASCII or all three-byte characters that are neither overlong nor
  // surrogates: short values and text in one script, most strings, are checked in a few vector
  // operations. True at the closing quote; otherwise pos is left on a character boundary for the
  // general loop.
  bool skipBlocks() {
    const auto constant = [](const char* c) {
      return _mm_load_si128(reinterpret_cast<const __m128i*>(c));
    };
    const __m128i quote = constant(kVector.quote);
    const __m128i backslash = constant(kVector.backslash);
    while (doc.size() - pos >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(doc.data() + pos));
      const auto stops = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
      const unsigned end = stops != 0 ? static_cast<unsigned>(std::countr_zero(stops)) : 16;
      const unsigned before = (1u << end) - 1;
      const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v)) & before;
      if (high == 0) {
        pos += end;
        if (end == 16) continue;
        return doc[pos] == '"';
      }
      // Whole three-byte characters only; the sixteenth byte would start a sixth.
      const unsigned take = end == 16 ? 15 : end;
      if (high != before || take % 3 != 0) return false;
      const unsigned taken = (1u << take) - 1;
      const auto shaped = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_cmpeq_epi8(_mm_and_si128(v, constant(kVector.shapeMask)), constant(kVector.shape))));
      const auto narrow = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, constant(kVector.leadE0)),
                                         _mm_cmpeq_epi8(v, constant(kVector.leadED)))));
      constexpr unsigned kLeads = 0x1249;  // bytes 0, 3, 6, 9 and 12
      if ((shaped & taken) != taken || (narrow & kLeads & taken) != 0) return false;
      pos += take;
      if (take == end) return doc[pos] == '"';
    }
    return false;
  }
#endif

  // The rest of readString for a string with escapes or invalid bytes, from the first of them.
  [[gnu::noinline]] void decodeRest(std::string& out, std::size_t start) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
    setString(out, doc.data() + start, pos - start);
    std::size_t run = pos;
    for (;;) {
      while (kBytes.decodePlain[bytes[pos]]) ++pos;
      const unsigned char c = bytes[pos];
      if (c == '"' || c == '\\') {
        out.append(doc, run, pos - run);
        if (c == '"') {
          ++pos;
          return;
        }
        escape(out);
        run = pos;
      } else if (c < 0x80) {
        ++pos;
      } else {
        if (const std::size_t size = utf8Length(bytes + pos, doc.size() - pos); size != 0) {
          pos += size;
        } else {
          out.append(doc, run, pos - run);
          out += kReplacement;
          run = ++pos;
        }
      }
    }
  }

  void escape(std::string& out) {
    const char e = doc[pos + 1];
    pos += 2;
    if (e != 'u') {
      out += unescaped(e);
      return;
    }
    char32_t cp = hex4(pos);
    pos += 4;
    if (cp >= 0xD800 && cp < 0xDC00 && pos + 6 <= doc.size() && doc[pos] == '\\' &&
        doc[pos + 1] == 'u') {
      const char32_t low = hex4(pos + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos += 6;
      }
    }
    if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
    appendRune(out, cp);
  }

  // Steps over one value of any kind without storing it.
  void skipValue() {
    std::size_t depth = 0;
    do {
      skipWS();
      const char c = doc[pos];
      if (c == '"') {
        for (++pos; doc[pos] != '"'; ++pos) {
          if (doc[pos] == '\\') ++pos;
        }
        ++pos;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos;
      } else if (c == '}' || c == ']') {
        --depth;
        ++pos;
      } else if (c == ',' || c == ':') {
        ++pos;
      } else {
        while (pos < doc.size() && !isWS(doc[pos]) && std::strchr(",:]}", doc[pos]) == nullptr) {
          ++pos;
        }
      }
      skipWS();
    } while (depth > 0);
  }

  static std::string_view valueKind(char c) {
    switch (c) {
      case '"':
        return "string";
      case '{':
        return "object";
      case '[':
        return "array";
      case 't':
      case 'f':
        return "bool";
      default:
        return "number";
    }
  }

  static std::string_view typeName(jsonKind kind) {
    switch (kind) {
      case jsonKind::string:
        return "string";
      case jsonKind::boolean:
        return "bool";
      case jsonKind::integer:
        return "int64";
      case jsonKind::stringList:
        return "array of string";
      case jsonKind::recordList:
        return "array of object";
      default:
        return "object";
    }
  }

  // The member name at pos: a view into the document when it needs no decoding (plain ASCII, the
  // usual case), else decoded into `scratch`.
  std::string_view readName(std::string& scratch) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
    const std::size_t end = plainEnd<true>(doc.data(), pos + 1, doc.size());
    if (bytes[end] == '"') {
      const std::string_view name = doc.substr(pos + 1, end - pos - 1);
      pos = end + 1;
      return name;
    }
    readString(scratch);
    return scratch;
  }

  void noteMismatch(std::string_view what, jsonKind kind, const pathLink* at) {
    if (!mismatch.empty()) return;
    std::vector<const pathLink*> path;
    for (; at != nullptr; at = at->up) path.push_back(at);
    std::reverse(path.begin(), path.end());
    mismatch = "cannot read ";
    mismatch += what;
    if (path.empty()) {
      mismatch += " into value";
    } else {
      mismatch += " into field ";
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i]->isIndex) {
          mismatch += '[' + std::to_string(path[i]->index) + ']';
        } else {
          if (i > 0) mismatch += '.';
          mismatch += path[i]->key;
        }
      }
    }
    mismatch += " of type ";
    mismatch += typeName(kind);
  }

  // A value of the wrong kind: remembered if it is the first, then stepped over.
  void wrongKind(jsonKind kind, const pathLink* at) {
    noteMismatch(valueKind(doc[pos]), kind, at);
    skipValue();
  }

  void readInteger(std::int64_t& out, const pathLink* at) {
    const std::size_t start = pos;
    while (pos < doc.size() && (isDigit(doc[pos]) || std::strchr("-+.eE", doc[pos]) != nullptr)) {
      ++pos;
    }
    const std::string_view text = doc.substr(start, pos - start);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      noteMismatch("number " + std::string(text), jsonKind::integer, at);
      return;
    }
    out = v;
  }

  void readStringList(std::vector<std::string>& list, const pathLink* at) {
    ++pos;  // [
    std::size_t n = 0;
    for (skipWS(); doc[pos] != ']'; ++n) {
      if (n >= list.size()) list.emplace_back();
      const pathLink element{at, {}, n, true};
      skipWS();
      const char c = doc[pos];
      if (c == '"') {
        readString(list[n]);
      } else if (c == 'n') {
        pos += 4;
      } else {
        wrongKind(jsonKind::string, &element);
      }
      skipWS();
      if (doc[pos] == ',') ++pos;
      skipWS();
    }
    ++pos;
    list.resize(n);
  }

  void readRecordList(const jsonField& f, void* list, const pathLink* at) {
    const auto known =
        std::lower_bound(lengths.begin(), lengths.end(), pos,
                         [](const arrayLength& a, std::size_t opensAt) { return a.at < opensAt; });
    // Every element, null or not, takes a place, so the list ends up exactly this long: make the
    // places at once (reused elements stay as they are, as when growing one by one).
    // The size and the element table are asked for once rather than per element: each is a call
    // through a pointer.
    std::size_t places = f.list->size(list);
    if (known != lengths.end() && known->at == pos && places < known->count) {
      f.list->resize(list, known->count);
      places = known->count;
    }
    const std::span<const jsonField> elementTable = f.nested();
    ++pos;  // [
    std::size_t n = 0;
    for (skipWS(); doc[pos] != ']'; ++n) {
      if (n >= places) f.list->resize(list, places = n + 1);
      const pathLink element{at, {}, n, true};
      void* item = f.list->at(list, n);
      skipWS();
      if (doc[pos] == '{') {
        readObject(elementTable, item, &element);
      } else {
        readValue(jsonKind::record, f.nested, item, &element);
      }
      skipWS();
      if (doc[pos] == ',') ++pos;
      skipWS();
    }
    ++pos;
    f.list->resize(list, n);
  }

  void readValue(jsonKind kind, jsonTable nested, void* target, const pathLink* at,
                 const jsonField* f = nullptr) {
    skipWS();
    const char c = doc[pos];
    if (c == 'n') {
      pos += 4;
      if (kind == jsonKind::stringList) static_cast<std::vector<std::string>*>(target)->clear();
      if (kind == jsonKind::recordList) f->list->resize(target, 0);
      return;
    }
    switch (kind) {
      case jsonKind::string:
        if (c != '"') return wrongKind(kind, at);
        return readString(*static_cast<std::string*>(target));
      case jsonKind::boolean:
        if (c != 't' && c != 'f') return wrongKind(kind, at);
        *static_cast<bool*>(target) = c == 't';
        pos += c == 't' ? 4 : 5;
        return;
      case jsonKind::integer:
        if (c != '-' && !isDigit(c)) return wrongKind(kind, at);
        return readInteger(*static_cast<std::int64_t*>(target), at);
      case jsonKind::stringList:
        if (c != '[') return wrongKind(kind, at);
        return readStringList(*static_cast<std::vector<std::string>*>(target), at);
      case jsonKind::recordList:
        if (c != '[') return wrongKind(kind, at);
        return readRecordList(*f, target, at);
      case jsonKind::record:
      case jsonKind::embedded:
        if (c != '{') return wrongKind(jsonKind::record, at);
        return readObject(nested(), target, at);
    }
  }

  // The common members of a compact answer, a string, a boolean or a short unsigned integer of the
  // field's own kind right after the colon, read without the general dispatch; false, with nothing
  // read, for anything else (white space, null, another kind), which readValue then handles.
  [[gnu::always_inline]] bool readScalar(const jsonField& f, void* target) {
    const char c = doc[pos];
    if (f.kind == jsonKind::string) [[likely]] {  // most members; tested before the switch
      if (c != '"') return false;
      readString(*static_cast<std::string*>(target));
      return true;
    }
    switch (f.kind) {
      case jsonKind::boolean:
        if (c != 't' && c != 'f') return false;
        *static_cast<bool*>(target) = c == 't';
        pos += c == 't' ? 4 : 5;
        return true;
      case jsonKind::integer: {
        // Up to eighteen digits cannot overflow; a longer run, a sign, a fraction or an exponent
        // takes the general path and its messages.
        std::int64_t v = 0;
        std::size_t i = pos;
        while (isDigit(doc[i]) && i - pos < 18) v = v * 10 + (doc[i++] - '0');
        if (i == pos || isDigit(doc[i]) || doc[i] == '.' || doc[i] == 'e' || doc[i] == 'E' ||
            (doc[pos] == '0' && i - pos > 1)) {
          return false;
        }
        *static_cast<std::int64_t*>(target) = v;
        pos = i;
        return true;
      }
      default:
        return false;
    }
  }

  // The field for `name`, looking through embedded records; `record` becomes the record that
  // holds it.
  static const jsonField* find(std::span<const jsonField> table, std::string_view name, bool folded,
                               void*& record) {
    for (const auto& f : table) {
      if (f.kind == jsonKind::embedded) {
        void* inner = f.member(record);
        if (const jsonField* hit = find(f.nested(), name, folded, inner)) {
          record = inner;
          return hit;
        }
      } else if (folded ? foldEqual(f.key, name) : sameName(f.key, name)) {
        return &f;
      }
    }
    return nullptr;
  }

  void readObject(std::span<const jsonField> table, void* record, const pathLink* at) {
    ++pos;  // {
    std::string scratch;
    std::size_t next = 0;  // members usually come in table order: try that field first
    for (skipWS(); doc[pos] != '}';) {
      void* holder = record;
      const jsonField* f = nullptr;
      // Most often the name is the next key spelled exactly: compared in the document, it needs
      // no scan for its end (a plain key's bytes hold no escape, so the quote after them ends it).
      if (next < table.size() && table[next].keyWord != 0 &&
          std::endian::native == std::endian::little && doc.size() - pos > 9) {
        // A key of up to eight bytes in one compare, then its closing quote.
        std::uint64_t word;
        std::memcpy(&word, doc.data() + pos + 1, sizeof word);
        const auto matches = [&](const jsonField& field) {
          const std::size_t size = field.key.size();
          return field.keyWord != 0 &&
                 ((word ^ field.keyWord) << (8 * (8 - size))) == 0 &&  // the key's bytes only
                 doc[pos + 1 + size] == '"';
        };
        if (matches(table[next])) {
          f = &table[next++];
        } else if (next + 1 < table.size() && matches(table[next + 1])) {
          // writers leave out empty optional members
          f = &table[next + 1];
          next += 2;
        }
        if (f != nullptr) pos += f->key.size() + 2;
      } else if (next < table.size() && table[next].plainKey &&
                 table[next].kind != jsonKind::embedded) {
        const std::string_view key = table[next].key;
        const std::size_t from = pos + 1;
        if (doc.size() - from > key.size() && doc[from + key.size()] == '"' &&
            sameName(doc.substr(from, key.size()), key)) {
          f = &table[next++];
          pos = from + key.size() + 1;
        }
      }
      if (f == nullptr) {
        const std::string_view name = readName(scratch);
        const auto inOrder = [&](std::size_t i) {
          return i < table.size() && table[i].kind != jsonKind::embedded &&
                 sameName(table[i].key, name);
        };
        if (inOrder(next)) {
          f = &table[next++];
        } else if (inOrder(next + 1)) {  // writers leave out empty optional members
          f = &table[next + 1];
          next += 2;
        } else {
          f = find(table, name, false, holder);
          if (f != nullptr && holder == record) {
            next = static_cast<std::size_t>(f - table.data()) + 1;
          }
        }
        if (f == nullptr) {
          holder = record;
          f = find(table, name, true, holder);
        }
      }
      skipWS();
      ++pos;  // :
      if (f == nullptr) {
        skipValue();
      } else if (!readScalar(*f, f->member(holder))) {
        const pathLink member{at, f->key, 0, false};
        readValue(f->kind, f->nested, f->member(holder), &member, f);
      }
      skipWS();
      if (doc[pos] == ',') ++pos;
      skipWS();
    }
    ++pos;
  }
};

// ---- writing -------------------------------------------------------------------------------

struct emitter {
  std::string& out;
  jsonStyle style;

  void newline(std::size_t depth) {
    if (!style.indent) return;
    out += '\n';
    out.append(2 * depth, ' ');
  }

  // Starts the next member or element of a container opened at `depth`.
  void next(bool& first, std::size_t depth) {
    if (!first) out += ',';
    first = false;
    newline(depth + 1);
  }

  void close(bool first, std::size_t depth, char bracket) {
    if (!first) newline(depth);
    out += bracket;
  }

  void members(std::span<const jsonField> table, const void* record, bool& first,
               std::size_t depth) {
    void* rec = const_cast<void*>(record);
    for (const auto& f : table) {
      const void* value = f.member(rec);
      if (f.kind == jsonKind::embedded) {
        members(f.nested(), value, first, depth);
        continue;
      }
      if (f.omitEmpty && f.kind == jsonKind::string &&
          static_cast<const std::string*>(value)->empty()) {
        continue;
      }
      next(first, depth);
      appendJSONString(out, f.key, style.escapeHTML);
      out += style.indent ? ": " : ":";
      field(f, value, depth + 1);
    }
  }

  void object(std::span<const jsonField> table, const void* record, std::size_t depth) {
    out += '{';
    bool first = true;
    members(table, record, first, depth);
    close(first, depth, '}');
  }

  void strings(const std::vector<std::string>& list, std::size_t depth) {
    out += '[';
    bool first = true;
    for (const auto& s : list) {
      next(first, depth);
      appendJSONString(out, s, style.escapeHTML);
    }
    close(first, depth, ']');
  }

  void records(const jsonField& f, void* list, std::size_t depth) {
    out += '[';
    bool first = true;
    const std::size_t n = f.list->size(list);
    for (std::size_t i = 0; i < n; ++i) {
      next(first, depth);
      object(f.nested(), f.list->at(list, i), depth + 1);
    }
    close(first, depth, ']');
  }

  void field(const jsonField& f, const void* value, std::size_t depth) {
    switch (f.kind) {
      case jsonKind::string:
        appendJSONString(out, *static_cast<const std::string*>(value), style.escapeHTML);
        return;
      case jsonKind::boolean:
        out += *static_cast<const bool*>(value) ? "true" : "false";
        return;
      case jsonKind::integer: {
        char buf[24];
        const auto r =
            std::to_chars(buf, buf + sizeof buf, *static_cast<const std::int64_t*>(value));
        out.append(buf, r.ptr);
        return;
      }
      case jsonKind::stringList:
        strings(*static_cast<const std::vector<std::string>*>(value), depth);
        return;
      case jsonKind::recordList:
        records(f, const_cast<void*>(value), depth);
        return;
      case jsonKind::record:
      case jsonKind::embedded:
        object(f.nested(), value, depth);
        return;
    }
  }
};

}  // namespace

bool foldEqual(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const rune ra = decodeRune(a, i);
    const rune rb = decodeRune(b, j);
    if (ra.value != rb.value && foldRune(ra.value) != foldRune(rb.value)) return false;
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

Status validateJSON(std::string_view document) {
  checker c;
  c.doc = document;
  return c.run();
}

Status readRecord(std::string_view document, std::span<const jsonField> table, void* record) {
  std::vector<arrayLength> lengths;
  checker check;
  check.doc = document;
  check.lengths = &lengths;
  if (auto st = check.run(); !st) return st;
  // Inner arrays close first; the binder looks them up by where they open.
  std::sort(lengths.begin(), lengths.end(),
            [](const arrayLength& a, const arrayLength& b) { return a.at < b.at; });
  binder b;
  b.doc = document;
  b.lengths = lengths;
  b.skipWS();
  const char c = document[b.pos];
  if (c == '{') {
    b.readObject(table, record, nullptr);
  } else if (c != 'n') {
    b.noteMismatch(binder::valueKind(c), jsonKind::record, nullptr);
  }
  if (!b.mismatch.empty()) return fail(std::move(b.mismatch));
  return {};
}

void appendRecord(std::string& out, std::span<const jsonField> table, const void* record,
                  jsonStyle style) {
  emitter{out, style}.object(table, record, 0);
  if (style.indent) out += '\n';
}

void appendJSONString(std::string& out, std::string_view text, bool escapeHTML) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  const auto flush = [&](std::size_t skip) {
    out.append(text, run, i - run);
    i += skip;
    run = i;
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const rune r = decodeRune(text, i);
      if (!r.valid) {
        flush(1);
        out += kReplacement;
      } else if (r.value == 0x2028 || r.value == 0x2029) {
        flush(r.size);
        out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        i += r.size;
      }
      continue;
    }
    const bool html = escapeHTML && (c == '<' || c == '>' || c == '&');
    if (c >= 0x20 && c != '"' && c != '\\' && !html) {
      ++i;
      continue;
    }
    flush(1);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  flush(0);
  out += '"';
}

}  // namespace orvale::cli
