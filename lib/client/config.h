// The configuration file: which file is read, and what it holds.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "client/cli.h"
#include "client/flags.h"

namespace orvale::cli {

// The decoded file; values exactly as decoded (trimming is the settings' business).
struct fileConfig {
  std::string URL;
  std::string APIKey;
  std::string Timeout;
};

// Most bytes of a configuration file that are read. Far above any real file, it keeps an endless
// one (-c /dev/zero) from eating memory; past it the read fails like any other read.
inline constexpr std::size_t kMaxConfigBytes = 16 << 20;

struct configChoice {
  std::string path;  // empty: no file is read
  bool explicitlyNamed = false;
};

// --config/-c given (even empty) wins, then ORVALE_CONFIG, then orvale/config.json in the user's
// configuration folder, then no file.
configChoice configFilePath(const getenvFunc& getenv, const userConfigDirFunc& userConfigDir,
                            const flagValues& flags);

// Reads and decodes the chosen file. A missing default file is no error; a missing named file is;
// a file longer than kMaxConfigBytes is a read failure.
std::expected<fileConfig, Error> readConfig(const configChoice& choice);

// Decodes a configuration document.
Status readJSON(std::string_view document, fileConfig& out);

}  // namespace orvale::cli
