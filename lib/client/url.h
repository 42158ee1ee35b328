// URL parsing and writing for the base address and the addresses of the service requests, with
// the program's own rules and error texts. The transport reads the addresses it sends with
// libcurl's parser, which is what libcurl sends; a Location must pass these rules first.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace orvale::cli {

// A parsed absolute or relative URL reference. Texts are decoded unless named raw.
struct parsedURL {
  std::string scheme;  // lower case; empty for a reference without scheme
  // What follows "scheme:" when it does not start with "/" (as in http:localhost); when set, the
  // authority and path are empty and it is written back as it stands.
  std::string opaque;
  bool hasUser = false;  // an at sign stood in the authority
  std::string username;
  bool hasPassword = false;  // the user information held a colon
  std::string password;
  // Host and port as one text, as in "[::1]:8080", "例子" or ":8080"; empty without authority.
  std::string host;
  bool omitHost = false;  // "scheme:/path": there was no "//", so none is written back
  std::string path;
  // The path as it was escaped in the text, kept only when that differs from the default
  // escaping, so that an escape such as %2F survives a round trip.
  std::string rawPath;
  bool forceQuery = false;  // the text ended in a lone "?", which is written back
  std::string rawQuery;     // after the first "?", undecoded
  std::string fragment;
};

// Parses `text`. Errors read "parse " + quoted text + ": " + reason.
std::expected<parsedURL, Error> parseURL(std::string_view text);

// Writes `url` back as text: scheme, authority with the host percent-encoded where needed, the
// escaped path (see escapedPath), the query and the fragment.
std::string writeURL(const parsedURL& url);

// The path as written: `rawPath` when it is validly escaped and decodes to `path`, otherwise
// `path` with every byte outside letters, digits and @ $ & + , - . / : ; = _ ~ escaped.
std::string escapedPath(const parsedURL& url);

// Escapes a query component: letters, digits and - . _ ~ stay, a blank becomes "+", every other
// byte becomes %XX.
std::string queryEscape(std::string_view text);

// The address of a service request: `path` appended to the decoded path of `baseURL` (without
// its trailing slashes), the whole path escaped anew. Fails with "API 地址无效: %w".
std::expected<std::string, Error> requestAddress(std::string_view baseURL, std::string_view path);

// `address` with its query replaced by the one parameter name=value, both query-escaped. A parse
// error of `address` is returned unchanged.
std::expected<std::string, Error> withQuery(std::string_view address, std::string_view name,
                                            std::string_view value);

}  // namespace orvale::cli
