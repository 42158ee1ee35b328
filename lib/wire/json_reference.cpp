// The plain reader, the definition of correct reading: the whole document is parsed by the
// grammar into a tree, one character at a time, and the tree is then bound to the record by its
// table. Nothing here is tuned. readRecord must give the same record and the same error for every
// input; the JSON tests and the differential fuzz target hold it to that. Recursive, so meant for
// tests and fuzzing rather than for documents nested thousands deep.
#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "base/text.h"
#include "wire/json.h"
#include "wire/json_scan.h"

namespace orvale::cli {
namespace {

struct node {
  char kind = 0;     // the value's first byte: " { [ t f n, or - or a digit for a number
  std::string text;  // a string decoded, or a number as written
  std::vector<std::pair<std::string, node>> members;
  std::vector<node> elements;
};

struct parser {
  std::string_view doc;
  std::size_t pos = 0;
  std::string failure;

  bool more() const { return pos < doc.size(); }
  bool at(char c) const { return more() && doc[pos] == c; }
  void skipSpace() {
    while (more() && (at(' ') || at('\t') || at('\n') || at('\r'))) ++pos;
  }

  // Notes the fault at pos; at the end of the input every fault is an early end.
  bool fault(const std::string& where) {
    if (!more()) {
      failure = "unexpected end of JSON input";
      return false;
    }
    std::string shown = doc[pos] == '\'' ? "\\'" : doc[pos] == '"' ? "\"" : "";
    if (shown.empty()) {
      shown = quote(doc.substr(pos, decodeRune(doc, pos).size));
      shown = shown.substr(1, shown.size() - 2);
    }
    failure = "invalid character '" + shown + "' " + where + " at offset " + std::to_string(pos);
    return false;
  }

  bool value(node& out) {
    skipSpace();
    if (!more()) return fault("");
    out.kind = doc[pos];
    switch (doc[pos]) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"':
        return string(out.text);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
    }
    if (at('-') || isAsciiDigit(doc[pos])) return number(out.text);
    return fault("looking for beginning of value");
  }

  bool literal(const std::string& word) {
    for (const char want : word) {
      if (!at(want)) return fault("in literal " + word + " (expecting '" + want + "')");
      ++pos;
    }
    return true;
  }

  bool digits() {
    if (!more() || !isAsciiDigit(doc[pos])) return fault("in numeric literal");
    while (more() && isAsciiDigit(doc[pos])) ++pos;
    return true;
  }

  bool number(std::string& text) {
    const std::size_t start = pos;
    if (at('-')) ++pos;
    if (at('0')) {
      ++pos;
    } else if (!digits()) {
      return false;
    }
    if (at('.') && !(++pos, digits())) return false;
    if (at('e') || at('E')) {
      ++pos;
      if (at('+') || at('-')) ++pos;
      if (!digits()) return false;
    }
    text = doc.substr(start, pos - start);
    return true;
  }

  bool string(std::string& out) {
    ++pos;
    for (;;) {
      if (!more()) return fault("");
      const auto c = static_cast<unsigned char>(doc[pos]);
      if (c == '"') {
        ++pos;
        return true;
      }
      if (c < 0x20) return fault("in string literal");
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const rune r = decodeRune(doc, pos);  // an invalid byte is one U+FFFD
      appendRune(out, r.value);
      pos += r.size;
    }
  }

  // The four hex digits at `from`, if they are all there.
  std::optional<char32_t> hex4(std::size_t from) const {
    std::uint32_t v = 0;
    if (doc.size() < from + 4) return std::nullopt;
    const auto [end, ec] = std::from_chars(doc.data() + from, doc.data() + from + 4, v, 16);
    if (ec != std::errc() || end != doc.data() + from + 4) return std::nullopt;
    return v;
  }

  bool escape(std::string& out) {
    ++pos;
    if (!more()) return fault("");
    const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
    if (const std::size_t i = from.find(doc[pos]); i != std::string_view::npos) {
      out += to[i];
      ++pos;
      return true;
    }
    if (!at('u')) return fault("in string escape code");
    for (int i = 0; i < 4; ++i) {
      ++pos;
      if (!more() || !isHexDigit(doc[pos])) {
        return fault("in \\u hexadecimal character escape");
      }
    }
    ++pos;
    char32_t cp = *hex4(pos - 4);
    const bool high = cp >= 0xD800 && cp < 0xDC00;
    const auto low = doc.substr(pos, 2) == "\\u" ? hex4(pos + 2) : std::nullopt;
    if (high && low && *low >= 0xDC00 && *low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      pos += 6;
    }
    appendRune(out, cp >= 0xD800 && cp < 0xE000 ? 0xFFFD : cp);
    return true;
  }

  bool object(node& out) {
    ++pos;
    skipSpace();
    if (at('}')) return ++pos, true;
    for (;;) {
      skipSpace();
      if (!at('"')) return fault("looking for beginning of object key string");
      auto& [name, member] = out.members.emplace_back();
      if (!string(name)) return false;
      skipSpace();
      if (!at(':')) return fault("after object key");
      ++pos;
      if (!value(member)) return false;
      skipSpace();
      if (at(',')) {
        ++pos;
      } else if (at('}')) {
        return ++pos, true;
      } else {
        return fault("after object key:value pair");
      }
    }
  }

  bool array(node& out) {
    ++pos;
    skipSpace();
    if (at(']')) return ++pos, true;
    for (;;) {
      if (!value(out.elements.emplace_back())) return false;
      skipSpace();
      if (at(',')) {
        ++pos;
      } else if (at(']')) {
        return ++pos, true;
      } else {
        return fault("after array element");
      }
    }
  }
};

std::string kindOf(const node& v) {
  constexpr std::string_view names[] = {"string", "object", "array", "bool", "bool", "number"};
  return std::string(names[std::min<std::size_t>(std::string_view("\"{[tf").find(v.kind), 5)]);
}

std::string typeOf(jsonKind kind) {
  constexpr std::string_view names[] = {
      "string",          "bool",   "int64",  "object", "array of string",
      "array of object", "object", "float64"};
  return std::string(names[static_cast<int>(kind)]);
}

struct binding {
  std::string mismatch;           // the first, in document order
  std::vector<std::string> path;  // "key" or "[i]" per level

  void wrong(const std::string& what, jsonKind kind) {
    if (!mismatch.empty()) return;
    std::string where;
    for (const auto& p : path) where += (where.empty() || p[0] == '[' ? "" : ".") + p;
    mismatch = "cannot read " + what + " into " + (where.empty() ? "value" : "field " + where) +
               " of type " + typeOf(kind);
  }

  static const jsonField* find(std::span<const jsonField> table, const std::string& name,
                               bool folded, void*& record) {
    for (const auto& f : table) {
      if (f.kind == jsonKind::embedded) {
        void* inner = f.member(record);
        if (const jsonField* hit = find(f.nested(), name, folded, inner)) {
          record = inner;
          return hit;
        }
      } else if (folded ? unicodeEqualFold(f.key, name) : f.key == name) {
        return &f;
      }
    }
    return nullptr;
  }

  void object(const node& v, std::span<const jsonField> table, void* record) {
    for (const auto& [name, member] : v.members) {
      void* holder = record;
      const jsonField* f = find(table, name, false, holder);
      if (f == nullptr) {
        holder = record;
        f = find(table, name, true, holder);
      }
      if (f == nullptr) continue;
      path.emplace_back(f->key);
      if (f->lenient) {
        // A value this field cannot take empties it and is no mismatch of the document's.
        const std::string earlier = std::exchange(mismatch, {});
        field(*f, member, f->member(holder));
        if (!mismatch.empty()) jsonScan::clearScalar(f->kind, f->member(holder));
        mismatch = earlier;
      } else {
        field(*f, member, f->member(holder));
      }
      path.pop_back();
    }
  }

  void field(const jsonField& f, const node& v, void* target) {
    if (v.kind == 'n') {
      if (f.kind == jsonKind::stringList) static_cast<std::vector<std::string>*>(target)->clear();
      if (f.kind == jsonKind::recordList) f.list->resize(target, 0);
      return;
    }
    const bool fits =
        (f.kind == jsonKind::string && v.kind == '"') ||
        (f.kind == jsonKind::boolean && (v.kind == 't' || v.kind == 'f')) ||
        ((f.kind == jsonKind::integer || f.kind == jsonKind::number) &&
         (v.kind == '-' || isAsciiDigit(v.kind))) ||
        ((f.kind == jsonKind::stringList || f.kind == jsonKind::recordList) && v.kind == '[') ||
        ((f.kind == jsonKind::record || f.kind == jsonKind::embedded) && v.kind == '{');
    if (!fits) return wrong(kindOf(v), f.kind);
    switch (f.kind) {
      case jsonKind::string:
        *static_cast<std::string*>(target) = v.text;
        return;
      case jsonKind::boolean:
        *static_cast<bool*>(target) = v.kind == 't';
        return;
      case jsonKind::integer:
        return integer(v.text, *static_cast<std::int64_t*>(target));
      case jsonKind::number:
        return number(v.text, *static_cast<std::optional<double>*>(target));
      case jsonKind::stringList:
        return strings(v, *static_cast<std::vector<std::string>*>(target));
      case jsonKind::recordList:
        return records(f, v, target);
      case jsonKind::record:
      case jsonKind::embedded:
        return object(v, f.nested(), target);
    }
  }

  void integer(const std::string& text, std::int64_t& out) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return wrong("number " + text, jsonKind::integer);
    }
    out = n;
  }

  void number(const std::string& text, std::optional<double>& out) {
    double n = 0;
    if (!jsonScan::numberValue(text, n)) return wrong("number " + text, jsonKind::number);
    out = n;
  }

  // Each element takes its place, null or not; a null element leaves what was there.
  void strings(const node& v, std::vector<std::string>& out) {
    for (std::size_t i = 0; i < v.elements.size(); ++i) {
      if (i >= out.size()) out.emplace_back();
      path.push_back("[" + std::to_string(i) + "]");
      const node& e = v.elements[i];
      if (e.kind == '"') out[i] = e.text;
      if (e.kind != '"' && e.kind != 'n') wrong(kindOf(e), jsonKind::string);
      path.pop_back();
    }
    out.resize(v.elements.size());
  }

  void records(const jsonField& f, const node& v, void* out) {
    for (std::size_t i = 0; i < v.elements.size(); ++i) {
      if (i >= f.list->size(out)) f.list->resize(out, i + 1);
      path.push_back("[" + std::to_string(i) + "]");
      const node& e = v.elements[i];
      if (e.kind == '{') object(e, f.nested(), f.list->at(out, i));
      if (e.kind != '{' && e.kind != 'n') wrong(kindOf(e), jsonKind::record);
      path.pop_back();
    }
    f.list->resize(out, v.elements.size());
  }
};

}  // namespace

Status readRecordReference(std::string_view document, std::span<const jsonField> table,
                           void* record) {
  parser p{document, 0, {}};
  node root;
  if (!p.value(root)) return fail(std::move(p.failure));
  p.skipSpace();
  if (p.more() && !p.fault("after top-level value")) return fail(std::move(p.failure));
  binding b;
  if (root.kind == '{') b.object(root, table, record);
  if (root.kind != '{' && root.kind != 'n') b.wrong(kindOf(root), jsonKind::record);
  if (!b.mismatch.empty()) return fail(std::move(b.mismatch));
  return {};
}

}  // namespace orvale::cli
