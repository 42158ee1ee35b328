/*
 * Turns the command line and environment into a running lookup server and its exit code. Main
 * wraps the process's descriptors and environment as functions; runServer then goes through
 * options, keys, signal mask, database, service and port, and serves until a signal arrives. The
 * first step that fails ends the run with a message on the error writer. Exit code 2 stands for
 * bad options or keys, 1 for a failure after that, 0 for help, version or an orderly stop.
 */
#include "server/run.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "server/locator.h"
#include "server/service.h"

namespace orvale::server {
namespace {

constexpr std::string_view kProgram = "orvale-server";

std::string version() { return cli::versionString(ORVALE_BUILD_VERSION, ORVALE_BUILD_COMMIT); }

// write() may take only part of the bytes, so the loop drops what went out and offers the rest
// again: 10 bytes with 4 taken leave 6.
cli::writer fdWriter(int fd) {
  return [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) return cli::fail("write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

// An IPv6 host gets brackets, or its colons would run into the port: "::1" and 8443 give
// "[::1]:8443". The port is a separate argument because where.port may be 0.
std::string urlOf(bool tls, const listenAddress& where, int port) {
  const std::string host =
      where.host.find(':') != std::string::npos ? "[" + where.host + "]" : where.host;
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

// Works in UTC, so the day does not depend on the machine's time zone: 86400 gives 1970-01-02.
std::string dateOf(long long secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

serviceSettings settingsFrom(const serverOptions& o) {
  serviceSettings s;
  s.limits.dailyLimit = o.dailyLimit;
  s.limits.rateLimit = o.rateLimit;
  s.maxBody = static_cast<std::size_t>(o.maxBody);
  s.threads = static_cast<std::size_t>(o.threads);
  s.tlsCert = o.tlsCert;
  s.tlsKey = o.tlsKey;
  return s;
}

// Serves until SIGINT or SIGTERM. The signals are blocked in every thread (the worker threads
// inherit the mask) and taken by one watcher thread with sigwait, which may then call stop()
// freely: nothing runs in signal-handler context.
Status serveUntilSignal(Service& service) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  std::thread watcher([&service, stopSignals] {
    int received = 0;
    sigwait(&stopSignals, &received);
    service.stop();
  });
  // Blocks here. A good status means stop() was called, so the watcher is already past sigwait;
  // after a failure it would wait on, and the join would hang without the signal sent below.
  const Status served = service.run();
  if (!served) pthread_kill(watcher.native_handle(), SIGTERM);  // wake the watcher to end it
  watcher.join();
  return served;
}

}  // namespace

// The file and the variable add up rather than replace each other, but an unreadable file is an
// error even when the variable holds keys.
std::expected<Keyring, Error> loadKeys(const serverOptions& options,
                                       const cli::getenvFunc& getenv) {
  Keyring keys;
  if (!options.keysFile.empty()) {
    auto fromFile = readKeysFile(options.keysFile);
    if (!fromFile) return std::unexpected(fromFile.error());
    for (const auto& k : *fromFile) keys.add(k);
  }
  for (const auto& k : splitKeyList(getenv(std::string(kKeysVariable)))) keys.add(k);
  if (keys.size() == 0) {
    return std::unexpected(
        Error("没有配置任何 API 密钥：请用 --keys 指定密钥文件，或设置环境变量 ORVALE_SERVER_KEYS"
              "（以逗号分隔）"));
  }
  return keys;
}

int runServer(const std::vector<std::string>& args, const cli::writer& out, const cli::writer& err,
              const cli::getenvFunc& getenv) {
  const auto complain = [&](const Error& e) {
    (void)err(std::string(kProgram) + ": " + e.text() + "\n");
  };
  auto options = parseOptions(args);
  if (!options) {
    complain(options.error());
    (void)err("运行 orvale-server --help 查看用法。\n");
    return 2;
  }
  if (options->help) {
    (void)err(usageText());
    return 0;
  }
  if (options->version) {
    (void)out(std::string(kProgram) + " " + version() + "\n");
    return 0;
  }
  auto keys = loadKeys(*options, getenv);
  if (!keys) {
    complain(keys.error());
    return 2;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before anything that may start threads: one created earlier would keep the signals
  // unblocked, and SIGTERM could end the process there. A signal arriving during start-up stays
  // pending until the watcher takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto locator = Locator::open(options->db, std::max(1u, std::thread::hardware_concurrency()));
  if (!locator) {
    complain(locator.error());
    return 1;
  }
  // Counted now because the keyring is moved into the service next.
  const std::size_t keyCount = keys->size();
  auto service =
      Service::create(**locator, std::move(*keys), settingsFrom(*options),
                      [&err](std::string_view line) { (void)err(std::string(line) + "\n"); });
  if (!service) {
    complain(service.error());
    return 1;
  }
  const auto where = parseListen(options->listen);  // checked by parseOptions already
  // Binding first lets the start-up line show the real port when 0 was asked for. The tests'
  // listeningPorts parses that line's wording.
  auto port = (*service)->bind(*where);
  if (!port) {
    complain(port.error());
    return 1;
  }
  (void)err(std::string(kProgram) + " " + version() + " 正在监听 " +
            urlOf((*service)->tls(), *where, *port) + "（数据库 " + options->db + "，生成于 " +
            dateOf((*locator)->createdAt()) + "，" + std::to_string(keyCount) + " 个密钥）\n");
  if (auto served = serveUntilSignal(**service); !served) {
    complain(served.error());
    return 1;
  }
  (void)err(std::string(kProgram) + " 已停止\n");
  return 0;
}

int Main(int argc, char** argv) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Skips the program name; with argc 0 the range is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto getenv = [](std::string_view name) -> std::string {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  };
  return runServer(args, fdWriter(STDOUT_FILENO), fdWriter(STDERR_FILENO), getenv);
}

}  // namespace orvale::server
