// Pieces of the HTTP exchange that do not depend on the HTTP library: query decoding, content
// negotiation and compression.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

struct libdeflate_compressor;

namespace orvale::server {

using cli::Error;

// Decodes a query-string component the way HTML forms encode it: "%XX" escapes, "+" a blank; a
// "%" that starts no escape stays as it is (base's percentDecode, with plusSign::blank).
std::string decodeQueryComponent(std::string_view text);

// The decoded value of the first parameter `name` in the query of a request target; nothing when
// the parameter is absent ("?ip" alone is present with an empty value). "+" reads as a blank, as
// clients that escape a blank as "+" mean.
std::optional<std::string> queryParameter(std::string_view target, std::string_view name);

// Whether an Accept-Encoding value admits gzip ("gzip", "x-gzip" or "*", not with q=0).
bool acceptsGzip(std::string_view acceptEncoding);

// gzip-compresses answers (RFC 1952 framing, as Content-Encoding: gzip wants) at the fastest
// level. Setting a compressor up costs about as much as packing a batch answer, so finished ones
// are kept for the next answer: at most one per answer being compressed at the same time. Safe
// for concurrent use.
class gzipCompressor {
 public:
  gzipCompressor() = default;
  ~gzipCompressor();
  gzipCompressor(const gzipCompressor&) = delete;
  gzipCompressor& operator=(const gzipCompressor&) = delete;

  std::expected<std::string, Error> compress(std::string_view data);

 private:
  std::mutex mutex_;
  std::vector<libdeflate_compressor*> idle_;
};

}  // namespace orvale::server
