// What a program receives from its process instead of reaching for it: the output streams, the
// environment lookup and the configuration-folder lookup. Passing them in lets tests drive a whole
// run in-process.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace orvale::cli {

// An output stream: takes bytes and says whether they were written.
using writer = std::function<Status(std::string_view bytes)>;
// The environment lookup: a variable's value, empty when it is not set.
using getenvFunc = std::function<std::string(std::string_view name)>;
// The lookup of the user's configuration folder.
using userConfigDirFunc = std::function<std::expected<std::string, Error>()>;

}  // namespace orvale::cli
