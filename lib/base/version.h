// The version text both programs print and the client sends as its User-Agent.
#pragma once

#include <string>
#include <string_view>

namespace orvale::cli {

// "0.1.0 (abc1234)" from a version and a revision: "dev" for a blank version, no parenthesis for
// a blank revision.
std::string versionString(std::string_view version, std::string_view commit);

}  // namespace orvale::cli
