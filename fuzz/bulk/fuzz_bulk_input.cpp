// orvale-bulk's input: the line reader (line feeds, CR LF, a leading BOM, blanks, comments,
// over-long lines, line numbers) and the address extraction for --extract. The reader is fed
// through a source that hands out the text in pieces of a chosen size, and compared item by
// item with a plain model that splits the whole text at once. Every extracted address is a
// valid address found in its line, in order, without overlaps; with --extract, a line longer
// than the reader's cap gives the addresses of the whole line (all of them, unless a run of
// address characters longer than any address met a cut). CSV fields without quotes are the
// comma-separated parts.
//
// Input: one byte of settings, then the text. Bit 0: extract mode; bit 1: an over-long run of
// the text's first byte is put in the middle; bits 2-7: the piece size the source gives.
#include <algorithm>

#include "base/ipaddr.h"
#include "base/text.h"
#include "bulk/input.h"
#include "fuzz.h"

using namespace orvale;
using cli::bulk::inputItem;

namespace {

struct modelItem {
  inputItem::kind what;
  std::string text;
  std::uint64_t line = 0;
  // An over-long line with --extract, read a part at a time: its addresses, of which the reader
  // gives all, in order, or (where a run of address characters longer than any address met a
  // cut, and was dropped) some.
  bool parts = false;
  std::vector<std::string> addresses;
  bool exact = true;
};

bool isRunChar(char c) { return cli::isHexDigit(c) || c == ':' || c == '.'; }

// Whether `line` holds a run of address characters of `n` or more.
bool hasRunOf(std::string_view line, std::size_t n) {
  std::size_t run = 0;
  for (char c : line) {
    run = isRunChar(c) ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

// What the reader must give for `text`, split in one go.
std::vector<modelItem> model(std::string_view text, bool extract) {
  std::vector<modelItem> out;
  std::uint64_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    const bool overlong = line.size() > cli::bulk::kMaxLineBytes;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    if (overlong && extract) {
      modelItem m{.what = inputItem::kind::address, .line = lineNo};
      m.parts = true;
      for (std::string_view a : cli::bulk::extractAddresses(line)) m.addresses.emplace_back(a);
      m.exact = !hasRunOf(line, 64);
      out.push_back(std::move(m));
      continue;
    }
    if (overlong) {
      out.push_back({.what = inputItem::kind::invalid, .line = lineNo});
      continue;
    }
    if (extract) {
      for (std::string_view address : cli::bulk::extractAddresses(line)) {
        out.push_back(
            {.what = inputItem::kind::address, .text = std::string(address), .line = lineNo});
      }
      continue;
    }
    line = cli::trim(line);
    if (line.empty()) continue;
    if (line.starts_with('#')) {
      out.push_back({.what = inputItem::kind::note, .text = std::string(line), .line = lineNo});
      continue;
    }
    const bool valid = cli::parseIP(line).has_value();
    out.push_back({.what = valid ? inputItem::kind::address : inputItem::kind::invalid,
                   .text = std::string(line),
                   .line = lineNo});
  }
  return out;
}

void extractedAreAddressesOfTheLine(std::string_view line) {
  const auto found = cli::bulk::extractAddresses(line);
  const char* after = line.data();
  for (std::string_view address : found) {
    fuzz::check(address.data() >= after && address.data() + address.size() <= line.end(),
                "an extracted address lies in its line after the previous one", address, line);
    fuzz::check(cli::parseIP(address).has_value(), "an extracted address is valid", address, line);
    fuzz::check(cli::bulk::extractAddresses(address) == std::vector{address},
                "an extracted address extracts as itself", address, line);
    after = address.data() + address.size();
  }
}

std::string hex(const cli::ipBytes& key) {
  std::string out;
  for (std::uint8_t b : key) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t settings = data[0];
  std::string text(fuzz::asText(data + 1, size - 1));
  const bool extract = (settings & 1) != 0;
  const bool overlong = (settings & 2) != 0 && !text.empty();
  if (overlong) {
    text.insert(text.size() / 2, cli::bulk::kMaxLineBytes - 2 + (settings >> 2), text.front());
  }
  // Small pieces put the buffer's ends everywhere in short texts; a long one is read in larger
  // pieces, so that an input costs a few milliseconds.
  const std::size_t piece = (1 + (settings >> 2)) * (overlong ? 97 : 1);

  std::size_t at = 0;
  cli::bulk::inputStream in(
      {},
      [&](char* buffer, std::size_t room) -> std::expected<std::size_t, cli::Error> {
        const std::size_t n = std::min({piece, room, text.size() - at});
        std::copy_n(text.data() + at, n, buffer);
        at += n;
        return n;
      },
      extract);

  // A first line that shows the text is no UTF-8 ends the reading with an error at once.
  const std::string_view start =
      std::string_view(text).substr(0, std::min(text.find('\n'), text.size())).substr(0, 64);
  if (start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF") ||
      start.find('\0') != std::string_view::npos) {
    inputItem first;
    fuzz::check(!in.next(first).has_value(), "a source that is no text is an error");
    return 0;
  }
  const auto want = model(text, extract);
  const std::uint64_t lines =
      static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) +
      (text.empty() || text.ends_with('\n') ? 0 : 1);
  std::vector<inputItem> got;
  inputItem item;
  for (;;) {
    auto more = in.next(item);
    fuzz::check(more.has_value(), "standard input reads without error");
    if (!*more) break;
    fuzz::check(item.line >= 1 && item.line <= lines, "a line number within the input",
                std::to_string(item.line), std::to_string(lines));
    fuzz::check(item.source == cli::bulk::kStdinName, "standard input's name", item.source);
    if (item.what == inputItem::kind::address) {
      const auto key = cli::parseIP(item.text);
      fuzz::check(key.has_value() && *key == item.key, "the key of the address", hex(item.key));
    }
    got.push_back(item);
  }
  std::size_t i = 0;
  for (const modelItem& w : want) {
    if (w.parts) {
      std::size_t matched = 0;
      for (; i < got.size() && got[i].line == w.line; ++i) {
        fuzz::check(got[i].what == inputItem::kind::address, "an address from a long line",
                    got[i].text);
        while (matched < w.addresses.size() && w.addresses[matched] != got[i].text) {
          fuzz::check(!w.exact, "every address of a long line, in order", got[i].text);
          ++matched;
        }
        fuzz::check(matched < w.addresses.size(), "only addresses of the long line", got[i].text);
        ++matched;
      }
      fuzz::check(!w.exact || matched == w.addresses.size(), "every address of a long line",
                  std::to_string(matched), std::to_string(w.addresses.size()));
      continue;
    }
    fuzz::check(i < got.size(), "every item of the model", std::to_string(i), w.text);
    const inputItem& g = got[i++];
    fuzz::check(g.line == w.line, "the model's line number", std::to_string(g.line),
                std::to_string(w.line));
    fuzz::check(g.what == w.what, "the model's kind", g.text, w.text);
    if (g.what != inputItem::kind::invalid) {
      fuzz::check(g.text == w.text, "the model's address or comment", g.text, w.text);
    } else {
      fuzz::check(g.text.size() <= 64 + 3 || g.text == w.text,
                  "an invalid line as trimmed, or cut short", g.text, w.text);
    }
  }
  fuzz::check(i == got.size(), "no more items than the model", std::to_string(i),
              std::to_string(got.size()));

  // CSV fields: without quotes, the comma-separated parts; with them, never more text than the
  // line holds.
  {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      std::size_t at = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        const auto field = cli::bulk::csvField(line, ',', i);
        if (line.find('"') != std::string_view::npos) {
          fuzz::check(!field || field->size() <= line.size(), "a field within its line");
          continue;
        }
        const std::size_t end = std::min(line.find(',', at), line.size());
        fuzz::check(field.has_value() == (at <= line.size()), "a field for each part", line);
        if (!field) break;
        fuzz::check(*field == line.substr(at, end - at), "the comma-separated part", *field, line);
        at = end + 1;
      }
    }
  }

  // Extraction on its own, line by line as the reader would cut it.
  if (extract) {
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t nl = rest.find('\n');
      extractedAreAddressesOfTheLine(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  }
  return 0;
}
