// The generic syntax of addresses that both programs read: the scheme that opens an address,
// percent escapes, and the host and port of an authority. No reader's rules or error texts live
// here: the client's URL reader (client/url.h), its proxy reader, and the service's Redis and
// listen-address readers each build theirs on these pieces.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace orvale::cli {

// ---- scheme ----

// Whether `text` is a scheme name: a letter, then letters, digits, "+", "-" or ".".
bool isSchemeName(std::string_view text);

// The run of letters, digits, "+", "-" and "." that opens `text` when a colon follows it, without
// the colon; empty otherwise. It may start with a digit, as libcurl reads schemes: readers that
// want a scheme name check isSchemeName.
std::string_view schemePrefix(std::string_view text);

// ---- percent escapes ----

// Whether text[at] (a "%") starts a valid escape: two hexadecimal digits of either case follow.
bool validEscapeAt(std::string_view text, std::size_t at);

enum class plusSign { plain, blank };
// Decodes the valid %XX escapes of `text`; a "%" that starts none stays as it is. With
// plusSign::blank a "+" reads as a blank, as HTML forms encode one. Checking what may stand
// where, and refusing a broken escape, is the caller's part.
std::string percentDecode(std::string_view text, plusSign plus = plusSign::plain);

// ---- host and port ----

// An authority's host and port ("example.com:80", "[::1]:80", "[fe80::1%25eth0]").
struct hostPort {
  std::string_view host;   // without the brackets of an IP literal
  std::string_view port;   // what follows the colon after the host; empty without one
  bool bracketed = false;  // the host was an IP literal in brackets
  bool colon = false;      // a colon followed the host (the port may still be empty)
};

enum class hostPortFault {
  noClosingBracket,  // "[" opens the text and no "]" follows
  textAfterBracket,  // something other than ":" follows the literal's "]"
};

// Splits `text` into host and port. An IP literal runs from the opening "[" to the last "]" (a
// zone may hold one); a name ends at its first colon. No part is checked: the host may be empty,
// the port anything, and a name may hold further colons in what is taken as the port.
std::expected<hostPort, hostPortFault> splitHostPort(std::string_view text);

}  // namespace orvale::cli
