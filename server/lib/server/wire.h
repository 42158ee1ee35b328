// Pieces of the HTTP exchange that do not depend on the HTTP library: query decoding, content
// negotiation and compression.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/errors.h"

namespace orvale::server {

using cli::Error;

// Decodes a query-string component the way HTML forms encode it: "%XX" escapes, "+" a blank.
std::string decodeQueryComponent(std::string_view text);

// The decoded value of the first parameter `name` in the query of a request target; nothing when
// the parameter is absent ("?ip" alone is present with an empty value). httplib's own parameter
// map keeps "+" as it is, which is not what clients that escape a blank as "+" mean.
std::optional<std::string> queryParameter(std::string_view target, std::string_view name);

// Whether an Accept-Encoding value admits gzip ("gzip", "x-gzip" or "*", not with q=0).
bool acceptsGzip(std::string_view acceptEncoding);

// gzip-compresses `data` (RFC 1952 framing, as Content-Encoding: gzip wants).
std::expected<std::string, Error> gzip(std::string_view data);

}  // namespace orvale::server
