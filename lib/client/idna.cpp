/*
 * Turns a UTF-8 host name into ASCII one label at a time. asciiHostName decodes code points into a
 * label buffer and passes that to appendLabel at each full stop and once more after the last
 * character. An all-ASCII label is copied; another gets its prefix and goes through punycode,
 * which appends to the same output string. A failure at any step returns an error in place of the
 * partial name.
 */
#include "client/idna.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/text.h"

namespace orvale::cli {
namespace {

// RFC 3492's parameters for Punycode.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 0x80;
constexpr std::uint32_t kMaxInt = std::numeric_limits<std::uint32_t>::max();

char digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Scales delta down to set the thresholds for the next number: small deltas give a low bias. With
// delta 745, 6 points and first set, 745 / 700 leaves 1, and 36 * 1 / 39 gives bias 0.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Punycode of one label's characters; false when a count would overflow (labels far longer than
// any name can be).
bool punycode(const std::vector<char32_t>& label, std::string& out) {
  std::uint32_t handled = 0;
  for (char32_t c : label) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++handled;
    }
  }
  const std::uint32_t basic = handled;
  // A label without ASCII characters gets no separator.
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < label.size()) {
    std::uint32_t m = kMaxInt;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    // Dividing first keeps the check itself from overflowing; the product below then fits.
    if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta == 0) return false;
      if (c != n) continue;
      // Writes delta in digits of varying base, lowest first. For "bücher" delta is 745 and bias
      // 72, giving digits 10, 21 and 0, so the label ends in "-kva".
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

bool isFullStop(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

// An empty label counts as ASCII and adds nothing, so a trailing dot survives.
Status appendLabel(const std::vector<char32_t>& label, std::string& out) {
  const bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
  if (ascii) {
    for (char32_t c : label) out += static_cast<char>(c);
    return {};
  }
  out += "xn--";
  if (!punycode(label, out)) return fail("host name label too long");
  return {};
}

}  // namespace

bool needsASCIIForm(std::string_view host) {
  return std::any_of(host.begin(), host.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::expected<std::string, Error> asciiHostName(std::string_view host) {
  std::string out;
  std::vector<char32_t> label;
  for (std::size_t i = 0; i < host.size();) {
    const rune r = decodeRune(host, i);
    if (!r.valid) return fail("host name " + quote(host) + " is not valid UTF-8");
    i += r.size;
    if (!isFullStop(r.value)) {
      label.push_back(asciiLower(r.value));
      continue;
    }
    if (auto added = appendLabel(label, out); !added) return fail(added.error());
    out += '.';
    label.clear();
  }
  if (auto added = appendLabel(label, out); !added) return fail(added.error());
  return out;
}

}  // namespace orvale::cli
