#include "base/uri.h"

#include <algorithm>

#include "base/text.h"

namespace orvale::cli {
namespace {

bool isSchemeChar(char c) { return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

bool isSchemeName(std::string_view text) {
  return !text.empty() && isAsciiLetter(text[0]) && std::ranges::all_of(text, isSchemeChar);
}

std::string_view schemePrefix(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isSchemeChar(text[n])) ++n;
  return n > 0 && n < text.size() && text[n] == ':' ? text.substr(0, n) : std::string_view();
}

bool validEscapeAt(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && isHexDigit(text[at + 1]) && isHexDigit(text[at + 2]);
}

std::string percentDecode(std::string_view text, plusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plus == plusSign::blank) {
      out += ' ';
    } else if (text[i] == '%' && validEscapeAt(text, i)) {
      out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::expected<hostPort, hostPortFault> splitHostPort(std::string_view text) {
  hostPort out;
  std::size_t end;  // where the host (with its brackets) ends
  if (text.starts_with('[')) {
    const std::size_t close = text.rfind(']');
    if (close == std::string_view::npos) return std::unexpected(hostPortFault::noClosingBracket);
    if (close + 1 < text.size() && text[close + 1] != ':') {
      return std::unexpected(hostPortFault::textAfterBracket);
    }
    out.bracketed = true;
    out.host = text.substr(1, close - 1);
    end = close + 1;
  } else {
    end = std::min(text.find(':'), text.size());
    out.host = text.substr(0, end);
  }
  if (end < text.size()) {
    out.colon = true;
    out.port = text.substr(end + 1);
  }
  return out;
}

}  // namespace orvale::cli
