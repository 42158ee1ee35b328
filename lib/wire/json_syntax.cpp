// The syntax check that runs over the whole document before anything is stored.
#include <string>
#include <vector>

#include "base/text.h"
#include "wire/json.h"
#include "wire/json_scan.h"

namespace orvale::cli {
namespace {

using namespace jsonScan;

// The offending character as the messages show it: 'x', '\n', '\xff'.
std::string quoteChar(std::string_view doc, std::size_t pos) {
  if (doc[pos] == '\'') return "'\\''";
  if (doc[pos] == '"') return "'\"'";
  std::string q = quote(doc.substr(pos, decodeRune(doc, pos).size));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// The checks return false on the first fault and leave its description in `failure`, so that
// the common path passes a flag around rather than a Status per token.
struct checker {
  std::string_view doc;
  std::size_t pos = 0;
  Status failure{};
  std::vector<char> open{};  // the containers not yet closed, '{' or '[': heap, not stack

  [[gnu::cold]] [[gnu::noinline]] bool bad(std::string_view where) {
    if (end()) {
      failure = fail("unexpected end of JSON input");
    } else {
      failure = fail("invalid character " + quoteChar(doc, pos) + " " + std::string(where) +
                     " at offset " + std::to_string(pos));
    }
    return false;
  }

  bool end() const { return pos >= doc.size(); }
  bool at(char c) const { return pos < doc.size() && doc[pos] == c; }
  void skipWS() {
    while (pos < doc.size() && isWS(doc[pos])) ++pos;
  }

  // Most strings are one plain run: that case inline, the rest in stringRest.
  [[gnu::always_inline]] bool string() {
    pos = plainEnd(doc.data(), pos + 1, doc.size());
    if (at('"')) {
      ++pos;
      return true;
    }
    return stringRest();
  }

  [[gnu::noinline]] bool stringRest() {
    for (;;) {
      pos = plainEnd(doc.data(), pos, doc.size());
      if (end()) return bad("");
      if (doc[pos] == '"') {
        ++pos;
        return true;
      }
      if (doc[pos] != '\\') return bad("in string literal");  // a control byte
      if (!escape()) return false;
    }
  }

  bool escape() {
    ++pos;
    if (end()) return bad("");
    if (doc[pos] == 'u') {
      for (int i = 0; i < 4; ++i) {
        ++pos;
        if (end()) return bad("");
        if (!isHexDigit(doc[pos])) return bad("in \\u hexadecimal character escape");
      }
    } else if (std::string_view("\"\\/bfnrt").find(doc[pos]) == std::string_view::npos) {
      return bad("in string escape code");
    }
    ++pos;
    return true;
  }

  bool digits() {
    if (end()) return bad("");
    if (!isAsciiDigit(doc[pos])) return bad("in numeric literal");
    while (!end() && isAsciiDigit(doc[pos])) ++pos;
    return true;
  }

  bool number() {
    if (at('-')) ++pos;
    if (at('0')) {
      ++pos;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++pos;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos;
      if (at('+') || at('-')) ++pos;
      if (!digits()) return false;
    }
    return true;
  }

  // Letter by letter, so that the message names the first letter that differs.
  bool literal(std::string_view word) {
    for (const char want : word) {
      if (end()) return bad("");
      if (doc[pos] != want) {
        return bad("in literal " + std::string(word) + " (expecting '" + want + "')");
      }
      ++pos;
    }
    return true;
  }

  // A scalar whole, or the opening of a container, which goes on `open`.
  [[gnu::always_inline]] bool valueStart() {
    if (end()) return bad("");
    switch (doc[pos]) {
      case '{':
      case '[':
        open.push_back(doc[pos++]);
        return true;
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (at('-') || isAsciiDigit(doc[pos])) return number();
        return bad("looking for beginning of value");
    }
  }

  [[gnu::always_inline]] bool key() {
    skipWS();
    if (!at('"')) return bad("looking for beginning of object key string");
    if (!string()) return false;
    skipWS();
    if (!at(':')) return bad("after object key");
    ++pos;
    return true;
  }

  // Opens a value; after a container's opening, steps to its first value, or over its closing
  // when it is empty. Whether a value is still wanted is left in `wanted`.
  [[gnu::always_inline]] bool value(bool& wanted) {
    skipWS();
    const std::size_t depth = open.size();
    if (!valueStart()) return false;
    wanted = false;
    if (open.size() == depth) return true;
    skipWS();
    if (at(open.back() == '{' ? '}' : ']')) {
      ++pos;
      open.pop_back();
      return true;
    }
    wanted = true;
    return open.back() == '[' || key();
  }

  // After the outermost value: white space only.
  bool tail() {
    skipWS();
    return end() || bad("after top-level value");
  }

  // After a value: the comma or the closing bracket of the innermost open container.
  [[gnu::always_inline]] bool next(bool& wanted) {
    if (open.empty()) return tail();
    skipWS();
    const bool inObject = open.back() == '{';
    if (at(',')) {
      ++pos;
      wanted = true;
      return !inObject || key();
    }
    if (!at(inObject ? '}' : ']')) {
      return bad(inObject ? "after object key:value pair" : "after array element");
    }
    ++pos;
    open.pop_back();
    return !open.empty() || tail();
  }

  bool walk() {
    bool wanted = true;
    do {
      if (wanted && !value(wanted)) return false;
      if (!wanted && !next(wanted)) return false;
    } while (!open.empty());
    return true;
  }
};

}  // namespace

Status validateJSON(std::string_view document) {
  checker c{document};
  if (!c.walk()) return std::move(c.failure);
  return {};
}

}  // namespace orvale::cli
