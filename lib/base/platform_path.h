// The path rules of the system the program is built for, which platform_posix.cpp and
// platform_windows.cpp each define; platform.cpp joins and cleans paths with them. Private to
// lib/base.
#pragma once

#include <cstddef>
#include <string_view>

namespace orvale::cli {

// The separator the system writes ("/", or "\" on Windows).
char pathSeparator();

// Whether `c` separates path parts ("/", and "\" too on Windows).
bool isPathSeparator(char c);

// The length of the volume name that starts a path: "C:" or "\\host\share" on Windows, none
// elsewhere. Cleaning never touches it.
std::size_t volumeLength(std::string_view path);

}  // namespace orvale::cli
