// Streaming gzip decoding of answer bodies, so that a size cap can count decoded bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orvale::cli {

class gzipReader {
 public:
  enum class result { more, full, damaged };

  gzipReader();
  ~gzipReader();
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  // Decodes the next piece of compressed input and appends the output to `out`, never letting
  // out grow beyond `limit`. `full` means decoded output was left over beyond the limit;
  // `damaged` means the data is not valid gzip (error() says why). Concatenated members are
  // read one after the other.
  result feed(std::string_view in, std::string& out, std::size_t limit);

  // Whether the input ended cleanly: nothing at all was fed, or the last member was complete.
  bool complete() const;

  const std::string& error() const { return error_; }

 private:
  struct stream;
  std::unique_ptr<stream> stream_;
  std::string error_;
};

}  // namespace orvale::cli
