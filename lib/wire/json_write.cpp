// Writing records as JSON: compact or indented, "<", ">" and "&" escaped or not.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "wire/json.h"

namespace orvale::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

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
      if (f.omitEmpty && isEmpty(f.kind, value)) continue;
      next(first, depth);
      if (f.plainKey &&
          (!style.escapeHTML || f.key.find_first_of("<>&") == std::string_view::npos)) {
        // A plain key is written as it is: no byte of it needs an escape.
        out += '"';
        out += f.key;
        out += '"';
      } else {
        appendJSONString(out, f.key, style.escapeHTML);
      }
      out += style.indent ? ": " : ":";
      field(f, value, depth + 1);
    }
  }

  static bool isEmpty(jsonKind kind, const void* value) {
    switch (kind) {
      case jsonKind::string:
        return static_cast<const std::string*>(value)->empty();
      case jsonKind::integer:
        return *static_cast<const std::int64_t*>(value) == 0;
      case jsonKind::number:
        return !static_cast<const std::optional<double>*>(value)->has_value();
      default:
        return false;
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
      case jsonKind::number:
        appendJSONNumber(out, *static_cast<const std::optional<double>*>(value));
        return;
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

// Whether none of the eight bytes at `p` needs more than copying (see appendJSONString).
bool plainWord(const char* p, bool escapeHTML) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  // A byte of `x` is zero exactly where the word has the byte `b`; the classic test for a zero
  // byte then finds it.
  const auto has = [&](unsigned char b) {
    const std::uint64_t x = w ^ (ones * b);
    return ((x - ones) & ~x & highs) != 0;
  };
  if ((w & highs) != 0) return false;                       // outside ASCII
  if (((w - ones * 0x20) & ~w & highs) != 0) return false;  // a control byte (< 0x20)
  if (has('"') || has('\\')) return false;
  return !escapeHTML || !(has('<') || has('>') || has('&'));
}

// The escape of an ASCII character that is not written as itself.
void escapeASCII(std::string& out, unsigned char c) {
  const std::string_view plain = "\"\\\b\t\n\f\r", letter = "\"\\btnfr";
  if (const std::size_t i = plain.find(static_cast<char>(c)); i != std::string_view::npos) {
    out += '\\';
    out += letter[i];
  } else {
    out += "\\u00";
    appendHexByte(out, c, hexCase::lower);
  }
}

}  // namespace

void appendRecord(std::string& out, std::span<const jsonField> table, const void* record,
                  jsonStyle style) {
  emitter{out, style}.object(table, record, 0);
  if (style.indent) out += '\n';
}

void appendJSONNumber(std::string& out, std::optional<double> value) {
  // JSON has no infinities or NaN: those, like no value, are null.
  if (!value || !std::isfinite(*value)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, *value);
  out.append(buf, r.ptr);
}

void appendJSONString(std::string& out, std::string_view text, bool escapeHTML) {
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
    // Eight bytes at a time while none of them can need attention: no control byte, no quote or
    // backslash, nothing outside ASCII, and none of "<", ">" and "&" where those are escaped.
    while (text.size() - i >= 8 && plainWord(text.data() + i, escapeHTML)) i += 8;
    if (i >= text.size()) break;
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
    escapeASCII(out, c);
  }
  flush(0);
  out += '"';
}

}  // namespace orvale::cli
