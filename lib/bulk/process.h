// The process's side of orvale-bulk: standard input as a byte source, and whether a stream is a
// terminal. POSIX and Windows branches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bulk/input.h"

namespace orvale::cli::bulk {

// Standard input, read as bytes (no newline translation on Windows).
reader standardInput();

// Whether the process's fd 1 or 2 is a terminal (a console on Windows).
bool isTerminal(int fd);

// Standard output when it is a regular file: which file, and how long it is now.
struct outputFileState {
  std::uint64_t device = 0, inode = 0, size = 0;
};

// Where standard output stands, when it is a regular file (POSIX); nothing otherwise.
std::optional<outputFileState> standardOutputFile();

// The same for a file by its name (POSIX); nothing when it is none or cannot be looked at.
std::optional<outputFileState> fileStateOf(const std::string& name);

// Has every thread allocate from one heap. The request threads decode answers that the main
// thread frees; with a heap per thread (glibc's default) each one kept growing with the run, so
// memory rose with the input even where nothing is kept. Process-wide: for Run only.
void shareOneHeap();

}  // namespace orvale::cli::bulk
