#include "base/duration.h"

#include <cstdio>

#include "base/text.h"

namespace orvale::cli {

namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // the magnitude of the smallest value

// The byte-wise quoting of the duration messages: unlike quote(), every non-ASCII byte is shown
// as \xHH, so the unit in "10秒" reads back as the bytes the user actually typed.
std::string quoteBytes(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b >= 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

std::unexpected<Error> invalid(std::string_view orig) {
  return fail("time: invalid duration " + quoteBytes(orig));
}

std::uint64_t unitNanos(std::string_view unit) {
  struct entry {
    std::string_view text;
    std::uint64_t nanos;
  };
  static constexpr entry units[] = {
      {"ns", 1},         {"us", 1'000},        {"\xc2\xb5s", 1'000},  {"\xce\xbcs", 1'000},
      {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
  };
  for (const auto& u : units) {
    if (u.text == unit) return u.nanos;
  }
  return 0;
}

// The integer part of a segment; false when it grows past 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  x = 0;
  std::size_t i = 0;
  for (; i < s.size() && isAsciiDigit(s[i]); ++i) {
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The fraction digits: value f over scale 10^k. Digits past what fits are read but ignored, so
// a long fraction loses precision instead of failing.
struct fraction {
  std::uint64_t f = 0;
  double scale = 1;
};

fraction leadingFraction(std::string_view& s) {
  fraction fr;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && isAsciiDigit(s[i]); ++i) {
    if (overflow) continue;
    if (fr.f > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = fr.f * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    fr.f = y;
    fr.scale *= 10;
  }
  s.remove_prefix(i);
  return fr;
}

// Reads one number-and-unit segment from the front of `s` and gives its value in nanoseconds.
std::expected<std::uint64_t, Error> segment(std::string_view& s, std::string_view orig) {
  if (s[0] != '.' && !isAsciiDigit(s[0])) return invalid(orig);
  std::uint64_t v = 0;
  const std::size_t before = s.size();
  if (!leadingInt(s, v)) return invalid(orig);
  const bool pre = s.size() != before;
  fraction fr;
  bool post = false;
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    const std::size_t at = s.size();
    fr = leadingFraction(s);
    post = s.size() != at;
  }
  if (!pre && !post) return invalid(orig);

  std::size_t i = 0;
  while (i < s.size() && s[i] != '.' && !isAsciiDigit(s[i])) ++i;
  if (i == 0) return fail("time: missing unit in duration " + quoteBytes(orig));
  const std::string_view unitText = s.substr(0, i);
  s.remove_prefix(i);
  const std::uint64_t unit = unitNanos(unitText);
  if (unit == 0) {
    return fail("time: unknown unit " + quoteBytes(unitText) + " in duration " + quoteBytes(orig));
  }
  if (v > kLimit / unit) return invalid(orig);
  v *= unit;
  if (fr.f > 0) {
    // Double precision keeps fractions of an hour exact to the nanosecond.
    v += static_cast<std::uint64_t>(static_cast<double>(fr.f) *
                                    (static_cast<double>(unit) / fr.scale));
    if (v > kLimit) return invalid(orig);
  }
  return v;
}

// The text of a duration is built from its last character backwards, as the digits come out of
// the divisions; 32 bytes hold the longest one, "-2562047h47m16.854775808s".
struct backwardText {
  char buf[32];
  std::size_t w = sizeof buf;

  void put(std::string_view t) {
    w -= t.size();
    t.copy(buf + w, t.size());
  }
  void putInt(std::uint64_t v) {
    do {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
  }
  // Writes the low `prec` digits of v as a fraction without trailing zeros; returns the rest.
  std::uint64_t putFraction(std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) buf[--w] = digit;
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  }
  std::string str() const { return std::string(buf + w, sizeof buf - w); }
};

}  // namespace

std::expected<duration, Error> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return invalid(text);
  std::uint64_t sum = 0;
  while (!s.empty()) {
    auto v = segment(s, text);
    if (!v) return std::unexpected(std::move(v.error()));
    sum += *v;  // both are at most 2^63, so this cannot wrap
    if (sum > kLimit) return invalid(text);
  }
  if (neg) return static_cast<duration>(-sum);  // 2^63 wraps to the smallest value, as intended
  if (sum > kLimit - 1) return invalid(text);
  return static_cast<duration>(sum);
}

std::string durationText(duration d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d);
  if (neg) u = -u;
  backwardText t;
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u < 1'000) {
      t.put("ns");
    } else if (u < 1'000'000) {
      t.put("\xc2\xb5s");
      prec = 3;
    } else {
      t.put("ms");
      prec = 6;
    }
    t.putInt(t.putFraction(u, prec));
  } else {
    t.put("s");
    u = t.putFraction(u, 9);
    t.putInt(u % 60);
    u /= 60;
    if (u > 0) {
      t.put("m");
      t.putInt(u % 60);
      u /= 60;
      if (u > 0) {
        t.put("h");
        t.putInt(u);
      }
    }
  }
  if (neg) t.put("-");
  return t.str();
}

}  // namespace orvale::cli
