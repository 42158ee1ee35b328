// The reason phrases of HTTP status codes: the one table that the client (its error messages)
// and the service (its status lines) both use.
#pragma once

#include <string_view>

namespace orvale::cli {

// The phrase of an HTTP status code, or "" for a code without one. Every phrase is a string
// literal, so data() may be handed on where a NUL-terminated text is wanted.
std::string_view reasonPhrase(int status);

}  // namespace orvale::cli
