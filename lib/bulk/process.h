// The process's side of orvale-bulk: standard input as a byte source, and whether a stream is a
// terminal. POSIX and Windows branches.
#pragma once

#include "bulk/input.h"

namespace orvale::cli::bulk {

// Standard input, read as bytes (no newline translation on Windows).
reader standardInput();

// Whether the process's fd 1 or 2 is a terminal (a console on Windows).
bool isTerminal(int fd);

}  // namespace orvale::cli::bulk
