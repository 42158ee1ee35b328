// The addresses of a run, read from files or standard input one line at a time: one address per
// line, or (extract mode) every address found anywhere in the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/ipaddr.h"

namespace orvale::cli::bulk {

// A byte source: fills the buffer and returns how many bytes it gave, 0 at the end.
using reader = std::function<std::expected<std::size_t, Error>(char* buffer, std::size_t size)>;

// The longest line read; a longer one is reported as not an address and skipped, so that a file
// without line feeds cannot make the run hold all of it.
inline constexpr std::size_t kMaxLineBytes = 64 << 10;

// The name messages give standard input.
inline constexpr std::string_view kStdinName = "标准输入";

// One thing read: an address, a line that holds none (in line mode), or a comment line (in line
// mode; "#" first), which asks for nothing but is kept with what is left of the input.
struct inputItem {
  enum class kind { address, invalid, note };
  kind what = kind::address;
  std::string text;         // the address as written, or the offending line or comment
  ipBytes key{};            // the address, for addresses
  std::string_view source;  // file name or kStdinName; valid while the stream lives
  std::uint64_t line = 0;   // 1-based
  // Extract mode: whether this is the last address of its line, and on that one the line as
  // read (without its line feed; of a line longer than kMaxLineBytes, the part). In line mode
  // the line is `text` itself, and always ends.
  bool endsLine = true;
  std::string wholeLine;
};

// Every IPv4 and IPv6 address in `text`, in order: runs of hex digits, colons and dots are tried
// as an IPv6 address (a trailing dot or colon left off), and otherwise searched for dotted quads.
// Numbers that belong to something else are none: a dotted run of more than four numbers (an
// OID, "1.2.3.4.5"), a quad glued to a word or to a name and a slash ("v1.2.3.4",
// "Chrome/120.0.0.0"), and "::" alone.
std::vector<std::string_view> extractAddresses(std::string_view text);

// How lines are read: one address a line, or (extract) every address in the text; which of the
// addresses found count; and where in a CSV or TSV line to look.
struct readOptions {
  bool extract = false;
  bool onlyIPv4 = false, onlyIPv6 = false;
  bool skipReserved = false;  // addresses of the special-purpose ranges are not taken
  bool firstOnly = false;     // extract: the first address of each line (after the above)
  // A column of CSV or TSV lines (comma or tab, whichever the source's first line holds): its
  // 1-based number, or the name in the source's first line, which is then a header. "": none.
  std::string column;
};

// One field of a CSV or TSV line (RFC 4180 quotes, within the line), 0-based; nothing when the
// line has fewer.
std::optional<std::string> csvField(std::string_view line, char delimiter, std::size_t index);

// Reads the named files one after the other ("-" is `stdinSource`); no name means standard input.
// In line mode, an address that the options leave out, and a CSV header, are comments (kept, not
// asked for); with a column, an item's line is the whole line.
class inputStream {
 public:
  inputStream(std::vector<std::string> names, reader stdinSource, bool extract);
  inputStream(std::vector<std::string> names, reader stdinSource, readOptions how);
  ~inputStream();
  inputStream(inputStream&&) noexcept;
  inputStream& operator=(inputStream&&) noexcept;

  // The next item; false at the end of the last source. A file that cannot be opened or read,
  // or that is no text (UTF-16, NUL bytes in its first line), ends the stream with an error
  // naming it.
  std::expected<bool, Error> next(inputItem& out);
  // The lines read so far that are not blank.
  std::uint64_t textLines() const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// Checks that every named file can be opened for reading, so that a wrong name is a usage error
// before anything is sent. A pipe (a named one, /dev/stdin, a shell's <(...)) is left to the
// reading itself: opening it here would wait for its writer, and closing it again would throw
// away what the writer had sent.
Status checkReadable(const std::vector<std::string>& names);

// Whether `name` is a regular file, which can be read twice (a pipe can be read only once).
bool isRegularFile(const std::string& name);

// Counts the items the named files hold, as inputStream would give them (none is "-", and
// each is a regular file).
std::expected<std::uint64_t, Error> countAddresses(const std::vector<std::string>& names,
                                                   const readOptions& how);

}  // namespace orvale::cli::bulk
