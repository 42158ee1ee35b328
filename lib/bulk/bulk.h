// orvale-bulk's entry points: Run for the process, run for everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "bulk/input.h"
#include "bulk/pool.h"
#include "bulk/process.h"

namespace orvale::cli::bulk {

// The first signal that asked the run to stop (0: none), and how many have come.
struct interruption {
  int signal = 0;
  int count = 0;
};

// What a run receives from its process.
struct processIO {
  std::vector<std::string> args;  // after the program name
  reader stdinReader;
  writer out;
  writer err;
  getenvFunc getenv;  // called from the request threads too
  userConfigDirFunc userConfigDir;
  // The user's cache folder, for the local cache of answers; unset: no cache.
  userConfigDirFunc userCacheDir;
  // The wall clock in Unix seconds, for the cache's time to live; unset: the system's.
  std::function<std::int64_t()> unixNow;
  bool stdoutIsTerminal = false;  // picks the default format
  // Standard output when it is a regular file (which file, its size); for the journal.
  std::function<std::optional<outputFileState>()> outputFile;
  bool stderrIsTerminal = false;  // shows the progress line
  retryPolicy retries{};          // --retry-for sets its retryFor
  // The signals that asked the run to stop (SIGINT, SIGTERM), asked now and then: the first one
  // stops the asking, a second one the waiting for answers on their way too.
  std::function<interruption()> interrupted;
};

// Gathers the process's inputs and runs once.
int Run(int argc, char** argv);

// One whole run: 0 when every address was answered, 1 when some were not, 2 for a usage or
// settings error (and for an invalid line under --strict), 128 + the signal when interrupted.
int run(const processIO& io);

}  // namespace orvale::cli::bulk
