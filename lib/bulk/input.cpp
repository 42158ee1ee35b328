#include "bulk/input.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/special_ranges.h"
#include "base/text.h"
#ifdef _WIN32
#include "base/platform.h"
#endif

namespace orvale::cli::bulk {
namespace {

constexpr std::size_t kChunk = 64 << 10;

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using fileHandle = std::unique_ptr<std::FILE, fileCloser>;

std::expected<fileHandle, Error> openFile(const std::string& name) {
#ifdef _WIN32
  std::FILE* f = _wfopen(widen(name).c_str(), L"rb");
#else
  std::FILE* f = std::fopen(name.c_str(), "rb");
#endif
  if (f == nullptr) {
    const std::error_code code(errno, std::generic_category());
    return fail(Error("open " + name + ": " + code.message(), code));
  }
  return fileHandle(f);
}

reader fileReader(std::FILE* f, std::string name) {
  return [f, name = std::move(name)](char* buffer,
                                     std::size_t size) -> std::expected<std::size_t, Error> {
    const std::size_t n = std::fread(buffer, 1, size, f);
    if (n == 0 && std::ferror(f)) {
      const std::error_code code(errno, std::generic_category());
      return fail(Error("read " + name + ": " + code.message(), code));
    }
    return n;
  };
}

bool isRunChar(char c) { return isHexDigit(c) || c == ':' || c == '.'; }
// A letter past f or an underscore: a run next to one is the tail or head of a word, such as
// the "d::" of "std::vector", not an IPv6 address.
bool isWordChar(char c) { return isAsciiLetter(c) || c == '_'; }

// Whether what stands before text[at] makes a number starting there part of something else: a
// word ("v1.2.3.4", "x_10.0.0.1"), a longer number or dotted run ("1.3.6.1.4.1"), or a name
// and a slash, the way user agents give versions ("Chrome/120.0.0.0"). A URL's "//" or a path's
// lone "/" is no such name.
bool gluedBefore(std::string_view text, std::size_t at) {
  if (at == 0) return false;
  const char c = text[at - 1];
  if (isWordChar(c) || isAsciiDigit(c)) return true;
  if (at < 2) return false;
  if (c == '.') return isAsciiDigit(text[at - 2]);
  return c == '/' && (isAsciiAlnum(text[at - 2]) || text[at - 2] == '_');
}

// The same for what follows text[end - 1]: a word, a digit, or a dot and a digit.
bool gluedAfter(std::string_view text, std::size_t end) {
  if (end >= text.size()) return false;
  const char c = text[end];
  if (isWordChar(c) || isAsciiDigit(c)) return true;
  return c == '.' && end + 1 < text.size() && isAsciiDigit(text[end + 1]);
}

// The dotted quad that starts at text[at], if one does: four groups of one to three digits,
// standing on their own.
std::size_t quadLength(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (int group = 0; group < 4; ++group) {
    if (group > 0) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && isAsciiDigit(text[i]) && i - start < 3) ++i;
    if (i == start) return 0;
  }
  if (gluedAfter(text, i)) return 0;
  return parseIPv4(text.substr(at, i - at)) ? i - at : 0;
}

// The dotted quads of text[from, to).
void findQuads(std::string_view text, std::size_t from, std::size_t to,
               std::vector<std::string_view>& out) {
  for (std::size_t i = from; i < to;) {
    if (isAsciiDigit(text[i]) && !gluedBefore(text, i)) {
      if (const std::size_t n = quadLength(text.substr(0, to), i); n > 0) {
        out.push_back(text.substr(i, n));
        i += n;
        continue;
      }
    }
    ++i;
  }
}

// A run as an IPv6 address, without the punctuation that may end a sentence or a field around it.
bool takeIPv6(std::string_view run, std::vector<std::string_view>& out) {
  while (run.ends_with('.')) run.remove_suffix(1);
  if (run.ends_with(':') && !run.ends_with("::")) run.remove_suffix(1);
  if (run.starts_with(':') && !run.starts_with("::")) run.remove_prefix(1);
  if (run.find(':') == std::string_view::npos || !parseIPv6(run)) return false;
  // "::" alone is a separator in text (C++, Rust, a CSS pseudo-element), not the address 0.
  if (run.find_first_not_of(':') == std::string_view::npos) return true;
  out.push_back(run);
  return true;
}

}  // namespace

std::vector<std::string_view> extractAddresses(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    if (!isRunChar(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && isRunChar(text[j])) ++j;
    const std::string_view run = text.substr(i, j - i);
    const bool inWord =
        (i > 0 && isWordChar(text[i - 1])) || (j < text.size() && isWordChar(text[j]));
    if (run.find(':') == std::string_view::npos || inWord || !takeIPv6(run, out)) {
      findQuads(text, i, j, out);
    }
    i = j;
  }
  return out;
}

struct inputStream::state {
  std::vector<std::string> names;
  std::size_t nextName = 0;
  reader stdinSource;
  readOptions how;
  bool extract = false;
  // With a column: its index in the current source once known, the source's delimiter, and the
  // field being read.
  std::optional<std::size_t> columnIndex;
  std::uint64_t textLines = 0;
  char delimiter = ',';
  std::string field;

  // The source being read; its name points into `names` or is kStdinName, so it outlives it.
  std::string_view sourceName;
  fileHandle file;
  reader current;
  bool open = false;

  std::string buffer = std::string(kChunk, '\0');
  std::size_t pos = 0, len = 0;
  bool sourceEnded = false;

  std::string line;
  bool overlong = false;
  std::uint64_t lineNo = 0;
  // Extract mode reads a line longer than kMaxLineBytes a part at a time: `carry` starts the
  // next part, and `continuing` says that the part just read goes on the line before.
  std::string carry;
  bool partOfLine = false, continuing = false;
  // The part just read starts inside a run of address characters cut at the end of the part
  // before: that run is longer than any address, and its rest is skipped.
  bool runCut = false, inCutRun = false;

  // The addresses of the current line not yet handed out (extract mode).
  std::vector<std::string_view> found;
  std::size_t foundAt = 0;

  Status openNext() {
    const std::string* name = names.empty() ? nullptr : &names[nextName];
    ++nextName;
    if (name == nullptr || *name == "-") {
      sourceName = kStdinName;
      current = stdinSource;
      file.reset();
    } else {
      auto f = openFile(*name);
      if (!f) return fail(std::move(f.error()));
      file = std::move(*f);
      sourceName = *name;
      current = fileReader(file.get(), *name);
    }
    open = true;
    pos = len = 0;
    sourceEnded = false;
    lineNo = 0;
    columnIndex.reset();
    return {};
  }

  bool moreSources() const { return nextName < (names.empty() ? 1 : names.size()); }

  // The next line of the current source, without its line feed; false at its end.
  std::expected<bool, Error> readLine() {
    line.clear();
    line.swap(carry);
    overlong = false;
    continuing = std::exchange(partOfLine, false);
    inCutRun = std::exchange(runCut, false);
    bool any = continuing;
    for (;;) {
      if (pos == len) {
        if (sourceEnded) return any;
        auto n = current(buffer.data(), buffer.size());
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) {
          sourceEnded = true;
          return any;
        }
        pos = 0;
        len = *n;
      }
      any = true;
      const std::string_view rest(buffer.data() + pos, len - pos);
      const std::size_t nl = rest.find('\n');
      const std::string_view piece = rest.substr(0, nl);
      if (line.size() + piece.size() > kMaxLineBytes) {
        if (extract) {
          const std::size_t take = kMaxLineBytes - line.size();
          line.append(piece.substr(0, take));
          pos += take;
          cutPart();
          return true;
        }
        overlong = true;
      } else {
        line.append(piece);
      }
      if (nl != std::string_view::npos) {
        pos += nl + 1;
        return true;
      }
      pos = len;
    }
  }

  // Ends a part of a long line where no address can go on across the cut: after the last
  // character that cannot be part of one, which the next part starts with again (with the one
  // before it) so that both see what stands next to their addresses. A run of address
  // characters longer than any address that reaches the cut is dropped from both parts: cut
  // anywhere, either side could pass for an address that the whole run is not.
  void cutPart() {
    constexpr std::size_t kLongestAddress = 64;
    std::size_t at = line.size();
    while (at > 0 && isRunChar(line[at - 1])) --at;
    if (line.size() - at < kLongestAddress) {
      // Two characters: what makes a run glued to a name ("Chrome/") is that far back.
      if (at > 0) carry.assign(line, at >= 2 ? at - 2 : at - 1);
    } else {
      runCut = true;
    }
    line.resize(at);
    partOfLine = true;
  }

  // Whether the options take `ip`.
  bool wanted(const ipBytes& ip) const {
    if (how.onlyIPv4 && !isIPv4(ip)) return false;
    if (how.onlyIPv6 && isIPv4(ip)) return false;
    return !how.skipReserved || !specialCategory(ip).has_value();
  }

  // With a column, the field of `text` to read instead of all of it; nothing for a header line,
  // which is a comment. The first line of a source decides its delimiter, and is its header when
  // the column is given by name.
  std::expected<std::optional<std::string_view>, Error> columnOf(std::string_view text) {
    if (!columnIndex) {
      delimiter = text.find('\t') != std::string_view::npos ? '\t' : ',';
      std::size_t n = 0;
      auto [end, ec] = std::from_chars(how.column.data(), how.column.data() + how.column.size(), n);
      if (ec == std::errc() && end == how.column.data() + how.column.size() && n >= 1) {
        columnIndex = n - 1;
      } else {
        for (std::size_t i = 0;; ++i) {
          const auto name = csvField(text, delimiter, i);
          if (!name) {
            return fail(std::string(sourceName) + ": 标题行里没有列 " + quote(how.column));
          }
          if (asciiEqualFold(trim(*name), how.column)) {
            columnIndex = i;
            return std::optional<std::string_view>();
          }
        }
      }
    }
    field = csvField(text, delimiter, *columnIndex).value_or("");
    return std::optional<std::string_view>(field);
  }

  // A source whose first line shows it is no UTF-8 (or ASCII) text: read as lines, it would give
  // nothing but lines that are not addresses.
  Status checkText() const {
    const std::string_view start = std::string_view(line).substr(0, 64);
    if (start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF")) {
      return fail(std::string(sourceName) +
                  ": 是 UTF-16 编码的文本，请先转换为 UTF-8（如 iconv -f UTF-16 -t UTF-8）");
    }
    if (start.find('\0') != std::string_view::npos) {
      return fail(std::string(sourceName) +
                  ": 不是文本（含有 NUL 字节；UTF-16 编码的文件请先转换为 UTF-8）");
    }
    return {};
  }

  // Turns the line just read into items; false when it holds none.
  std::expected<bool, Error> itemOf(inputItem& out) {
    if (lineNo == 1 && !continuing) {
      if (auto text = checkText(); !text) return fail(std::move(text.error()));
    }
    std::string_view text = line;
    if (text.ends_with('\r')) text.remove_suffix(1);
    if (lineNo == 1 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    out.source = sourceName;
    out.line = lineNo;
    out.wholeLine.clear();
    out.endsLine = true;
    if (overlong) {
      out.what = inputItem::kind::invalid;
      out.text = std::string(text.substr(0, 64)) + "…";
      return true;
    }
    if (trim(text).empty()) return false;
    ++textLines;
    const std::string_view whole = text;
    if (!how.column.empty()) {
      auto column = columnOf(text);
      if (!column) return fail(std::move(column.error()));
      if (!*column) {
        out.what = inputItem::kind::note;
        out.text = std::string(whole);
        return true;
      }
      text = **column;
    }
    if (extract) {
      if (inCutRun) {
        while (!text.empty() && isRunChar(text.front())) text.remove_prefix(1);
      }
      found = extractAddresses(text);
      std::erase_if(found, [this](std::string_view a) { return !wanted(*parseIP(a)); });
      if (how.firstOnly && found.size() > 1) found.resize(1);
      foundAt = 0;
      return false;
    }
    text = trim(text);
    if (!how.column.empty()) out.wholeLine = whole;
    if (text.starts_with('#')) {
      out.what = inputItem::kind::note;
      out.text = std::string(text);
      return true;
    }
    if (auto key = parseIP(text)) {
      out.what = wanted(*key) ? inputItem::kind::address : inputItem::kind::note;
      out.key = *key;
    } else {
      out.what = inputItem::kind::invalid;
    }
    out.text = std::string(text.empty() ? whole : text);
    return true;
  }
};

inputStream::inputStream(std::vector<std::string> names, reader stdinSource, bool extract)
    : inputStream(std::move(names), std::move(stdinSource), [extract] {
        readOptions how;
        how.extract = extract;
        return how;
      }()) {}

inputStream::inputStream(std::vector<std::string> names, reader stdinSource, readOptions how)
    : state_(std::make_unique<state>()) {
  state_->names = std::move(names);
  state_->stdinSource = std::move(stdinSource);
  state_->extract = how.extract;
  state_->how = std::move(how);
}

std::optional<std::string> csvField(std::string_view line, char delimiter, std::size_t index) {
  std::size_t at = 0;
  for (std::size_t i = 0;; ++i) {
    std::string value;
    if (at < line.size() && line[at] == '"') {
      // Quoted: up to the closing quote, a doubled one standing for itself.
      for (++at; at < line.size(); ++at) {
        if (line[at] == '"') {
          if (at + 1 < line.size() && line[at + 1] == '"') {
            value += '"';
            ++at;
            continue;
          }
          ++at;
          break;
        }
        value += line[at];
      }
      const std::size_t end = std::min(line.find(delimiter, at), line.size());
      value.append(line.substr(at, end - at));
      at = end;
    } else {
      const std::size_t end = std::min(line.find(delimiter, at), line.size());
      value.assign(line.substr(at, end - at));
      at = end;
    }
    if (i == index) return value;
    if (at >= line.size()) return std::nullopt;
    ++at;  // the delimiter
  }
}
inputStream::~inputStream() = default;
std::uint64_t inputStream::textLines() const { return state_->textLines; }
inputStream::inputStream(inputStream&&) noexcept = default;
inputStream& inputStream::operator=(inputStream&&) noexcept = default;

std::expected<bool, Error> inputStream::next(inputItem& out) {
  state& s = *state_;
  for (;;) {
    if (s.foundAt < s.found.size()) {
      const std::string_view address = s.found[s.foundAt++];
      out.what = inputItem::kind::address;
      out.text = std::string(address);
      out.key = *parseIP(address);
      out.source = s.sourceName;
      out.line = s.lineNo;
      out.endsLine = s.foundAt == s.found.size();
      out.wholeLine.clear();
      if (out.endsLine) {
        std::string_view whole = s.line;
        if (s.lineNo == 1 && whole.starts_with("\xEF\xBB\xBF")) whole.remove_prefix(3);
        out.wholeLine = whole;
      }
      return true;
    }
    s.found.clear();
    s.foundAt = 0;
    if (!s.open) {
      if (!s.moreSources()) return false;
      if (auto opened = s.openNext(); !opened) return fail(std::move(opened.error()));
    }
    auto got = s.readLine();
    if (!got) return fail(std::move(got.error()));
    if (!*got) {
      s.open = false;
      s.file.reset();
      continue;
    }
    if (!s.continuing) ++s.lineNo;
    auto item = s.itemOf(out);
    if (!item) return fail(std::move(item.error()));
    if (*item) return true;
  }
}

namespace {

std::filesystem::file_status statusOf(const std::string& name) {
  std::error_code ec;
  return std::filesystem::status(std::filesystem::path(std::u8string(name.begin(), name.end())),
                                 ec);
}

}  // namespace

bool isRegularFile(const std::string& name) {
  return std::filesystem::is_regular_file(statusOf(name));
}

Status checkReadable(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (name == "-") continue;
    const auto st = statusOf(name);
    if (std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
        !std::filesystem::is_directory(st)) {
      continue;
    }
    if (auto f = openFile(name); !f) return fail(std::move(f.error()));
  }
  return {};
}

std::expected<std::uint64_t, Error> countAddresses(const std::vector<std::string>& names,
                                                   const readOptions& how) {
  inputStream stream(
      names, [](char*, std::size_t) { return std::size_t{0}; }, how);
  std::uint64_t count = 0;
  inputItem item;
  for (;;) {
    auto more = stream.next(item);
    if (!more) return fail(std::move(more.error()));
    if (!*more) return count;
    if (item.what == inputItem::kind::address) ++count;
  }
}

}  // namespace orvale::cli::bulk
