/*
 * Picks the configuration file and decodes it into plain strings. configFilePath yields a path
 * plus whether the user named it, and readConfig uses that mark to decide if a missing file
 * matters. No path and no default file both end in an empty fileConfig, not an error.
 */
#include "client/config.h"

#include "base/platform.h"
#include "base/text.h"
#include "wire/json.h"

namespace orvale::cli {

namespace {

std::span<const jsonField> fileConfigFields() {
  static constexpr jsonField fields[] = {
      bindField<&fileConfig::URL>("url"),
      bindField<&fileConfig::APIKey>("api_key"),
      bindField<&fileConfig::Timeout>("timeout"),
  };
  return fields;
}

}  // namespace

Status readJSON(std::string_view document, fileConfig& out) {
  return readRecord(document, fileConfigFields(), out);
}

configChoice configFilePath(const getenvFunc& getenv, const userConfigDirFunc& userConfigDir,
                            const flagValues& flags) {
  // An empty -c "" returns here with an empty path, so readConfig reads nothing and the later
  // sources are skipped; a blank ORVALE_CONFIG, in contrast, counts as unset.
  if (flagGiven(flags, "config", "c")) return {std::string(trim(flags.configPath)), true};
  if (const std::string env = getenv("ORVALE_CONFIG"); !trim(env).empty()) {
    return {std::string(trim(env)), true};
  }
  if (userConfigDir) {
    // A failed folder lookup only means there is no default file.
    if (auto dir = userConfigDir(); dir && !dir->empty()) {
      return {joinPath(*dir, "orvale", "config.json"), false};
    }
  }
  return {};
}

std::expected<fileConfig, Error> readConfig(const configChoice& choice) {
  if (choice.path.empty()) return fileConfig{};
  auto bytes = readFile(choice.path, kMaxConfigBytes);
  if (!bytes) {
    // Only absence is forgiven, and only for the default path; a default file that exists but
    // can't be read is still an error.
    if (bytes.error().is(std::errc::no_such_file_or_directory)) {
      if (!choice.explicitlyNamed) return fileConfig{};
      return std::unexpected(Error("配置文件不存在: " + choice.path));
    }
    return std::unexpected(Error::wrap("读取配置文件失败: ", std::move(bytes.error())));
  }
  fileConfig config;
  if (auto decoded = readJSON(*bytes, config); !decoded) {
    return std::unexpected(
        Error::wrap("解析配置文件 " + choice.path + " 失败: ", std::move(decoded.error())));
  }
  return config;
}

}  // namespace orvale::cli
