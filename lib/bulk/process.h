// The process's side of orvale-bulk: standard input as a byte source, and whether a stream is a
// terminal. POSIX and Windows branches.
#pragma once

#include "bulk/input.h"

namespace orvale::cli::bulk {

// Standard input, read as bytes (no newline translation on Windows).
reader standardInput();

// Whether the process's fd 1 or 2 is a terminal (a console on Windows).
bool isTerminal(int fd);

// Has every thread allocate from one heap. The request threads decode answers that the main
// thread frees; with a heap per thread (glibc's default) each one kept growing with the run, so
// memory rose with the input even where nothing is kept. Process-wide: for Run only.
void shareOneHeap();

}  // namespace orvale::cli::bulk
