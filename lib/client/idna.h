// The ASCII form of international host names, made by the program itself so that every build
// sends, compares and proxies the same names whatever its libcurl was built with.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace orvale::cli {

// Whether `host` needs asciiHostName: it holds a byte outside ASCII.
bool needsASCIIForm(std::string_view host);

// The ASCII form of a host name: ASCII letters in lower case, and every label that holds other
// characters written as "xn--" and its Punycode (RFC 3492). The ideographic and full-width full
// stops (U+3002, U+FF0E, U+FF61) separate labels as "." does. Other characters are encoded as
// they are, without case mapping or normalisation. Fails for text that is not valid UTF-8.
std::expected<std::string, Error> asciiHostName(std::string_view host);

}  // namespace orvale::cli
