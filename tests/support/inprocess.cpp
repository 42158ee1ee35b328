/*
 * Runs the command line inside the test process, collecting both output streams in strings and
 * answering environment and folder lookups from the fakeProcess's own members.
 */
#include "support/inprocess.h"

namespace orvale::testsupport {

cli::getenvFunc fakeProcess::getenv() const {
  // The map is copied into the closure, so later changes to env don't reach it.
  return [env = env](std::string_view name) -> std::string {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

cli::userConfigDirFunc fakeProcess::userConfigDir() const {
  return [dir = configDir]() -> std::expected<std::string, cli::Error> {
    if (!dir) return std::unexpected(cli::Error("no configuration folder"));
    return *dir;
  };
}

runOutcome fakeProcess::run(const std::vector<std::string>& args) const {
  runOutcome o;
  const cli::writer out = [&](std::string_view b) -> cli::Status {
    o.out.append(b);
    return {};
  };
  const cli::writer err = [&](std::string_view b) -> cli::Status {
    o.err.append(b);
    return {};
  };
  o.status = cli::run(args, out, err, getenv(), userConfigDir());
  return o;
}

}  // namespace orvale::testsupport
