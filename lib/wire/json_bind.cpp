// Reading a validated document into a record by its field table.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "base/text.h"
#include "wire/json.h"
#include "wire/json_scan.h"

namespace orvale::cli {
namespace {

using namespace jsonScan;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Where the value being read sits: a chain through the callers' frames, so that descending costs
// nothing and the member names are only put together when a mismatch is described.
struct pathLink {
  const pathLink* up;
  std::string_view key;
  std::size_t index;
  bool isIndex;
};

// The kind of the value that starts with `c`, and the type of a field, as mismatches name them.
std::string_view valueKind(char c) {
  constexpr std::string_view names[] = {"string", "object", "array", "bool", "bool", "number"};
  return names[std::min<std::size_t>(std::string_view("\"{[tf").find(c), 5)];
}
std::string_view typeName(jsonKind kind) {
  constexpr std::string_view names[] = {
      "string",          "bool",   "int64",  "object", "array of string",
      "array of object", "object", "float64"};
  return names[static_cast<int>(kind)];
}

// Whether `text` is valid UTF-8. ASCII is stepped over eight bytes at a time.
bool validUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0, n = text.size(); i < n;) {
    std::uint64_t word;
    if (p[i] >= 0x80) {
      const std::size_t size = utf8Length(p + i, n - i);
      if (size == 0) return false;
      i += size;
    } else if (n - i >= 8 && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080) == 0)) {
      i += 8;
    } else {
      ++i;
    }
  }
  return true;
}

// Reads a validated document: every scan may rely on the syntax being correct, and none looks
// past the outermost closing bracket, so the end of the input needs no test.
struct binder {
  std::string_view doc;
  std::size_t pos = 0;
  std::string mismatch{};  // the first one only
  bool tolerant = false;   // reading a lenient field: a mismatch only marks it refused
  bool refused = false;

  void skipWS() {
    while (isWS(doc[pos])) ++pos;
  }

  // Decodes the string at pos into `out`. Most strings hold no escape and are valid UTF-8: they
  // are found to be so and copied in one go.
  void readString(std::string& out) {
    const std::size_t start = ++pos;
    pos = plainEnd(doc.data(), pos, doc.size());
    if (doc[pos] == '"' && validUTF8(doc.substr(start, pos - start))) {
      out.clear();
      out.append(doc.data() + start, pos - start);
      ++pos;
      return;
    }
    out.clear();
    pos = start;
    decode(out);
  }

  // The general case: escapes resolved, each invalid UTF-8 byte and each unpaired surrogate
  // escape turned into U+FFFD.
  void decode(std::string& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
    for (std::size_t run = pos;;) {
      const unsigned char c = bytes[pos];
      if (c == '"' || c == '\\') {
        out.append(doc, run, pos - run);
        if (c == '"') {
          ++pos;
          return;
        }
        escape(out);
        run = pos;
      } else if (const std::size_t size = utf8Length(bytes + pos, doc.size() - pos); size != 0) {
        pos += size;
      } else {
        out.append(doc, run, pos - run);
        out += kReplacement;
        run = ++pos;
      }
    }
  }

  unsigned hex4(std::size_t at) const {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = doc[at + i];
      v = v * 16 + static_cast<unsigned>(hexValue(c));
    }
    return v;
  }

  void escape(std::string& out) {
    const char e = doc[pos + 1];
    pos += 2;
    if (e != 'u') {
      const std::string_view from = "bfnrt", to = "\b\f\n\r\t";
      const std::size_t i = from.find(e);
      out += i == std::string_view::npos ? e : to[i];  // ", \ and / stand for themselves
      return;
    }
    char32_t cp = hex4(pos);
    pos += 4;
    if (cp >= 0xD800 && cp < 0xDC00 && doc.substr(pos, 2) == "\\u") {
      const char32_t low = hex4(pos + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos += 6;
      }
    }
    appendRune(out, cp >= 0xD800 && cp < 0xE000 ? 0xFFFD : cp);
  }

  // Steps over one value of any kind without storing it.
  void skipValue() {
    std::size_t depth = 0;
    do {
      skipWS();
      const char c = doc[pos];
      if (c == '"') {
        pos = plainEnd(doc.data(), pos + 1, doc.size());
        while (doc[pos] != '"') pos = plainEnd(doc.data(), pos + 2, doc.size());  // at a \ .
        ++pos;
      } else if (c == '{' || c == '[' || c == '}' || c == ']') {
        depth += (c == '{' || c == '[') ? 1 : -1;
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

  // The member name at pos: a view into the document when it needs no decoding, else decoded
  // into `scratch`.
  std::string_view readName(std::string& scratch) {
    const std::size_t end = plainEnd(doc.data(), pos + 1, doc.size());
    const std::string_view name = doc.substr(pos + 1, end - pos - 1);
    if (doc[end] == '"' && validUTF8(name)) {
      pos = end + 1;
      return name;
    }
    readString(scratch);
    return scratch;
  }

  void noteMismatch(std::string_view what, jsonKind kind, const pathLink* at) {
    if (tolerant) {
      refused = true;
      return;
    }
    if (!mismatch.empty()) return;
    std::vector<const pathLink*> path;
    for (; at != nullptr; at = at->up) path.push_back(at);
    std::reverse(path.begin(), path.end());
    std::string where;
    for (const pathLink* p : path) {
      if (p->isIndex) {
        where += '[' + std::to_string(p->index) + ']';
      } else {
        where += (where.empty() ? "" : ".") + std::string(p->key);
      }
    }
    mismatch = "cannot read " + std::string(what) + " into " +
               (where.empty() ? "value" : "field " + where) + " of type " +
               std::string(typeName(kind));
  }

  // A value of the wrong kind: remembered if it is the first, then stepped over.
  void wrongKind(jsonKind kind, const pathLink* at) {
    noteMismatch(valueKind(doc[pos]), kind, at);
    skipValue();
  }

  void readInteger(std::int64_t& out, const pathLink* at) {
    const std::size_t start = pos;
    while (isAsciiDigit(doc[pos]) || std::strchr("-+.eE", doc[pos]) != nullptr) ++pos;
    const std::string_view text = doc.substr(start, pos - start);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return noteMismatch("number " + std::string(text), jsonKind::integer, at);
    }
    out = v;
  }

  void readNumber(std::optional<double>& out, const pathLink* at) {
    const std::size_t start = pos;
    while (isAsciiDigit(doc[pos]) || std::strchr("-+.eE", doc[pos]) != nullptr) ++pos;
    const std::string_view text = doc.substr(start, pos - start);
    double v = 0;
    if (!numberValue(text, v))
      return noteMismatch("number " + std::string(text), jsonKind::number, at);
    out = v;
  }

  // Every element takes its place, null or not; an element at a place the list already had is
  // read over what is there (a null leaves it), and the list ends as long as the array.
  template <class Element>
  std::size_t readElements(const pathLink* at, Element element) {
    ++pos;  // [
    std::size_t n = 0;
    for (skipWS(); doc[pos] != ']'; ++n) {
      const pathLink link{at, {}, n, true};
      element(n, &link);
      skipWS();
      if (doc[pos] == ',') ++pos;
      skipWS();
    }
    ++pos;
    return n;
  }

  void readStringList(std::vector<std::string>& list, const pathLink* at) {
    const std::size_t n = readElements(at, [&](std::size_t i, const pathLink* link) {
      if (i >= list.size()) list.emplace_back();
      readValue(jsonKind::string, nullptr, &list[i], link);
    });
    list.resize(n);
  }

  void readRecordList(const jsonField& f, void* list, const pathLink* at) {
    const std::span<const jsonField> table = f.nested();
    std::size_t places = f.list->size(list);
    const std::size_t n = readElements(at, [&](std::size_t i, const pathLink* link) {
      if (i >= places) f.list->resize(list, places = i + 1);
      void* item = f.list->at(list, i);
      skipWS();
      if (doc[pos] == '{') return readObject(table, item, link);
      readValue(jsonKind::record, f.nested, item, link);
    });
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
        if (c != '-' && !isAsciiDigit(c)) return wrongKind(kind, at);
        return readInteger(*static_cast<std::int64_t*>(target), at);
      case jsonKind::number:
        if (c != '-' && !isAsciiDigit(c)) return wrongKind(kind, at);
        return readNumber(*static_cast<std::optional<double>*>(target), at);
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
      } else if (folded ? unicodeEqualFold(f.key, name) : f.key == name) {
        return &f;
      }
    }
    return nullptr;
  }

  // The field for `name`: an exact match first, then by case folding. Members usually come in
  // table order, so the field after the last one found is tried before the search.
  static const jsonField* match(std::span<const jsonField> table, std::string_view name,
                                std::size_t& next, void*& holder) {
    if (next < table.size() && table[next].kind != jsonKind::embedded && table[next].key == name) {
      return &table[next++];
    }
    void* record = holder;
    const jsonField* f = find(table, name, false, holder);
    if (f == nullptr) f = find(table, name, true, holder);
    if (f != nullptr && holder == record) next = static_cast<std::size_t>(f - table.data()) + 1;
    return f;
  }

  // Whether the member name at pos is spelled exactly as the plain key of `f`, which is then
  // stepped over: a compare in place, without finding the name's end or decoding it first.
  bool spelled(const jsonField& f) {
    const std::size_t size = f.key.size();
    if (!f.plainKey || doc.size() - pos < size + 2 || doc[pos + 1 + size] != '"' ||
        doc.compare(pos + 1, size, f.key) != 0) {
      return false;
    }
    pos += size + 2;
    return true;
  }

  void readObject(std::span<const jsonField> table, void* record, const pathLink* at) {
    ++pos;  // {
    std::string scratch;
    std::size_t next = 0;
    for (skipWS(); doc[pos] != '}';) {
      void* holder = record;
      const jsonField* f = nullptr;
      if (next < table.size() && spelled(table[next])) {
        f = &table[next++];
      } else {
        f = match(table, readName(scratch), next, holder);
      }
      skipWS();
      ++pos;  // :
      if (f == nullptr) {
        skipValue();
      } else {
        const pathLink member{at, f->key, 0, false};
        tolerant = f->lenient;
        readValue(f->kind, f->nested, f->member(holder), &member, f);
        if (std::exchange(refused, false)) clearScalar(f->kind, f->member(holder));
        tolerant = false;
      }
      skipWS();
      if (doc[pos] == ',') ++pos;
      skipWS();
    }
    ++pos;
  }
};

}  // namespace

Status readRecord(std::string_view document, std::span<const jsonField> table, void* record) {
  if (auto st = validateJSON(document); !st) return st;
  binder b{document};
  b.skipWS();
  const char c = document[b.pos];
  if (c == '{') {
    b.readObject(table, record, nullptr);
  } else if (c != 'n') {
    b.noteMismatch(valueKind(c), jsonKind::record, nullptr);
  }
  if (!b.mismatch.empty()) return fail(std::move(b.mismatch));
  return {};
}

}  // namespace orvale::cli
