#include "server/run.h"

#include <pthread.h>
#include <sys/resource.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "base/platform.h"
#include "base/version.h"
#include "server/forwarded.h"
#include "server/handler.h"
#include "server/http.h"
#include "server/key_commands.h"
#include "server/locator.h"
#include "server/log.h"
#include "server/processors.h"
#include "server/updater.h"
#include "server/utc.h"
#include "server/watcher.h"

namespace orvale::server {
namespace {

constexpr std::string_view kProgram = "orvale-server";

std::string version() { return cli::versionString(ORVALE_BUILD_VERSION, ORVALE_BUILD_COMMIT); }

std::string dateOf(long long secondsSinceEpoch) { return utcDate(secondsSinceEpoch); }

// Event loops beyond this many only cost memory: the work per request is short.
constexpr std::int64_t kMaxThreads = 256;
static_assert(kMaxThreads <= static_cast<std::int64_t>(metricsRegistry::kMaxLoops));
// Descriptors kept apart from client connections: listeners of every loop, the database
// files, the log, the event loops' own.
constexpr std::int64_t kReservedDescriptors = 64;
// How long the log's last lines may take after a drain that used all of --drain-time.
constexpr std::chrono::seconds kLastLogLines{1};
// Log lines that may wait for a slow reader of the log (journald, a pipe) while serving: about
// 16,000 request lines. Past that, lines are dropped rather than hold up the event loops.
constexpr std::size_t kLogQueueBytes = 4 << 20;

// One loop per processor the process may use by default, up to the number of loops the
// metrics keep apart.
std::size_t loopCount(const serverOptions& o) {
  if (o.threads > 0) return static_cast<std::size_t>(o.threads);
  return std::clamp<std::size_t>(usableProcessors(), 1, kMaxThreads);
}

// Raises the soft limit on open descriptors to the hard one and checks that the connection cap
// fits under it. An explicit --max-connections that does not fit is refused; the default is
// lowered to what fits.
std::expected<std::int64_t, Error> connectionCap(const serverOptions& o, logWriter& log) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return o.maxConnections;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  const auto reserve = kReservedDescriptors + static_cast<std::int64_t>(loopCount(o)) * 4 +
                       (o.metricsListen.empty() ? 0 : std::int64_t{kOperationsConnections});
  const auto room = files.rlim_cur == RLIM_INFINITY
                        ? o.maxConnections
                        : static_cast<std::int64_t>(files.rlim_cur) - reserve;
  if (o.maxConnections <= room) return o.maxConnections;
  if (o.maxConnectionsGiven || room < 1) {
    return std::unexpected(Error("--max-connections " + std::to_string(o.maxConnections) +
                                 " 超出系统允许的打开文件数（RLIMIT_NOFILE " +
                                 std::to_string(files.rlim_cur) + "，其中 " +
                                 std::to_string(reserve) + " 个留作他用）"));
  }
  log.event("info", "limits", "按系统允许的打开文件数将连接上限降为 " + std::to_string(room));
  return room;
}

Status checkThreads(const serverOptions& o) {
  if (o.threads > kMaxThreads) {
    return std::unexpected(Error("--threads 须在 1 到 " + std::to_string(kMaxThreads) +
                                 " 之间，收到 " + std::to_string(o.threads)));
  }
  return {};
}

std::shared_ptr<const serviceData> makeData(keyring keys,
                                            std::shared_ptr<const addressLocator> locator) {
  auto data = std::make_shared<serviceData>();
  data->keys = std::move(keys);
  data->dataBuilt = dataBuiltText(locator->files());
  data->locator = std::move(locator);
  return data;
}

std::expected<std::unique_ptr<addressLocator>, Error> openLocator(const serverOptions& o) {
  return addressLocator::open(o.db, loopCount(o), o.mmdb);
}

// The keys and location data of a start or a reload, and what to warn about the keys.
struct loadedData {
  std::shared_ptr<const serviceData> data;
  std::vector<std::string> warnings;
};

std::expected<loadedData, Error> loadData(const serverOptions& o, const cli::getenvFunc& getenv) {
  auto keys = loadKeys(o, getenv);
  if (!keys) return std::unexpected(keys.error());
  auto locator = openLocator(o);
  if (!locator) return std::unexpected(locator.error());
  return loadedData{makeData(std::move(keys->keys), std::move(*locator)),
                    std::move(keys->warnings)};
}

void warnAboutKeys(const std::vector<std::string>& warnings, logWriter& log) {
  for (const auto& w : warnings) log.event("warning", "keys", w);
}

httpSettings httpSettingsFrom(const serverOptions& o, std::int64_t cap) {
  httpSettings h;
  for (const auto& l : o.listen) h.listen.push_back(*parseListen(l));
  if (!o.metricsListen.empty()) h.metricsListen = *parseListen(o.metricsListen);
  h.maxBody = static_cast<std::size_t>(o.maxBody);
  h.maxUnsent = static_cast<std::size_t>(o.maxUnsent);
  h.maxConnections = static_cast<std::size_t>(cap);
  h.maxConnectionsPerAddress = static_cast<std::size_t>(o.maxConnectionsPerAddress);
  h.backlog = static_cast<int>(std::min<std::int64_t>(o.backlog, 65535));
  h.headerTimeout = o.headerTimeout;
  h.idleTimeout = o.idleTimeout;
  h.threads = loopCount(o);
  h.tlsCert = o.tlsCert;
  h.tlsKey = o.tlsKey;
  if (!o.trustedProxies.empty()) h.trustedProxies = *parseNetworks(o.trustedProxies);
  return h;
}

// The MaxMind DB files and when each was made: "，MMDB 文件 A 生成于 D、B 生成于 D"; empty
// without any.
std::string mmdbText(const addressLocator& locator) {
  std::string out;
  const auto& files = locator.files();
  for (std::size_t i = 1; i < files.size(); ++i) {
    out += (i == 1 ? "，MMDB 文件 " : "、") + files[i].path + " 生成于 " + dateOf(files[i].builtAt);
  }
  return out;
}

std::string startLine(const httpService& server, const serverOptions& o, const serviceData& d,
                      const std::string& state) {
  std::string where;
  for (const auto& url : server.urls()) where += (where.empty() ? "" : "、") + url;
  return std::string(kProgram) + " " + version() + " 正在监听 " + where + "（数据库 " + o.db +
         "，生成于 " + dateOf(d.locator->createdAt()) + mmdbText(*d.locator) + "，" +
         std::to_string(d.keys.size()) + " 个密钥，配额存于 " + state + "）";
}

// What a reload took up, for its log line.
std::string loadedText(const serviceData& d) {
  return std::to_string(d.keys.size()) + " 个密钥，数据库生成于 " + dateOf(d.locator->createdAt()) +
         mmdbText(*d.locator);
}

// Old location data places addresses where their networks were: each file's age is exported,
// and a file older than --max-data-age is warned about at start and at every reload.
void noteDataAge(const serverOptions& o, const addressLocator& locator, metricsRegistry& metrics,
                 logWriter& log) {
  std::vector<std::pair<std::string, std::int64_t>> ages;
  const auto now = static_cast<long long>(std::time(nullptr));
  for (const auto& f : locator.files()) {
    ages.emplace_back(f.path, f.builtAt);
    const long long days = (now - f.builtAt) / 86400;
    if (o.maxDataAgeDays == 0 || days <= o.maxDataAgeDays) continue;
    log.event("warning", "data",
              std::string(f.path == o.db ? "位置数据库 " : "位置数据文件 ") + f.path + " 生成于 " +
                  dateOf(f.builtAt) + "，已有 " + std::to_string(days) +
                  " 天，超过 --max-data-age（" + std::to_string(o.maxDataAgeDays) +
                  " 天）：请更新数据后重新加载（systemctl reload orvale-server），见 "
                  "orvale-server(8)");
  }
  metrics.dataFiles(std::move(ages));
}

// What the main thread works on between signals.
struct running {
  const serverOptions& options;
  const cli::getenvFunc& getenv;
  serviceHandler& handler;
  httpService& server;
  metricsRegistry& metrics;
  logWriter& log;
  fileWatcher watcher;
  std::string storeUnready;  // what the log last said of the store; empty: ready
};

// The quota store turning unready, or ready again, is logged once per change, as the main
// thread sees it (every second at most), so that a fault shows in the log and not only on
// /readyz.
void noteStore(running& r) {
  std::string now = r.handler.storeUnready();
  if (now == r.storeUnready) return;
  if (!now.empty()) {
    r.log.event("error", "state", "配额存储无法服务查询（/readyz 返回 503）: " + now);
  } else {
    r.log.event("info", "state", "配额存储已恢复，可以服务查询");
  }
  r.storeUnready = std::move(now);
}

// SIGHUP: keys, location data and TLS files are loaded anew and swapped in together; requests
// in flight keep what they started with. Anything that fails leaves everything as it was.
void reload(running& r) {
  sd_notify(0, "RELOADING=1");
  // Whatever is replaced from here on is noticed again; what is there now is read below.
  r.watcher.rebase();
  auto loaded = loadData(r.options, r.getenv);
  Status tls = loaded ? r.server.reloadTLS() : Status{};
  if (!loaded || !tls) {
    r.metrics.reload(false);
    r.log.event(
        "error", "reload",
        "重新加载失败，继续使用原有配置: " + (!loaded ? loaded.error() : tls.error()).text());
  } else {
    const auto& data = loaded->data;
    r.handler.replaceData(data);
    r.metrics.reload(true);
    noteDataAge(r.options, *data->locator, r.metrics, r.log);
    warnAboutKeys(loaded->warnings, r.log);
    r.log.event("info", "reload", "已重新加载：" + loadedText(*data));
  }
  sd_notify(0, "READY=1");
}

// A watched file was replaced: what it holds is loaded anew (the location data as a whole, or
// the keys) and swapped in with the rest as it is, as a reload on SIGHUP would; on failure the
// data in use stays.
void reloadReplaced(running& r, const std::vector<std::string>& changed, bool keys) {
  sd_notify(0, "RELOADING=1");
  std::string which;
  bool gone = false;
  for (const auto& path : changed) {
    which += (which.empty() ? "" : "、") + path;
    gone = gone || access(path.c_str(), F_OK) != 0;
  }
  which += gone ? " 已被移走或替换" : " 已被替换";
  const auto current = r.handler.data();
  auto data = [&]() -> std::expected<std::shared_ptr<const serviceData>, Error> {
    if (keys) {
      auto k = loadKeys(r.options, r.getenv);
      if (!k) return std::unexpected(k.error());
      warnAboutKeys(k->warnings, r.log);
      return makeData(std::move(k->keys), current->locator);
    }
    auto locator = openLocator(r.options);
    if (!locator) return std::unexpected(locator.error());
    return makeData(current->keys, std::move(*locator));
  }();
  if (!data) {
    r.metrics.reload(false);
    r.log.event("error", "reload",
                which + "，但重新加载失败，继续使用原有数据: " + data.error().text());
  } else {
    r.handler.replaceData(*data);
    r.metrics.reload(true);
    if (!keys) noteDataAge(r.options, *(*data)->locator, r.metrics, r.log);
    r.log.event("info", "reload", which + "，已重新加载：" + loadedText(**data));
  }
  sd_notify(0, "READY=1");
}

// The files that can be replaced under the running service: the location data as one set (the
// locator opens them together), the keys file as another.
void watchFiles(running& r) {
  const auto& o = r.options;
  if (o.watchInterval == 0) return;
  std::vector<std::string> data = {o.db};
  data.insert(data.end(), o.mmdb.begin(), o.mmdb.end());
  r.watcher.watch(std::move(data),
                  [&r](const auto& changed) { reloadReplaced(r, changed, false); });
  if (!o.keysFile.empty()) {
    r.watcher.watch({o.keysFile}, [&r](const auto& changed) { reloadReplaced(r, changed, true); });
  }
}

// The next signal, or 0 when `d` passed first.
int nextSignal(const sigset_t& signals, cli::duration d) {
  const timespec tick{static_cast<time_t>(d / cli::kSecond), static_cast<long>(d % cli::kSecond)};
  const int received = sigtimedwait(&signals, nullptr, &tick);
  return received < 0 && errno == EAGAIN ? 0 : received;
}

// Waits for signals until SIGTERM or SIGINT, reloading on SIGHUP and looking at the watched
// files between signals; then, for --drain-grace, serves as before while /healthz answers 503,
// so that load balancers stop sending; then drains: no new connections, requests in flight
// finish, for at most --drain-time (a second SIGTERM or SIGINT cuts either short). Then the log
// has what is left of --drain-time to write what waits, unless a second signal came.
void serveUntilStopped(const sigset_t& signals, running& r) {
  const serverOptions& o = r.options;
  serviceHandler& handler = r.handler;
  httpService& server = r.server;
  logWriter& log = r.log;
  watchFiles(r);
  // The store is looked at every second; the watched files every --watch-interval.
  const cli::duration interval = r.watcher.empty() ? cli::kSecond : o.watchInterval;
  auto nextLook = std::chrono::steady_clock::now() + std::chrono::nanoseconds(interval);
  for (;;) {
    const auto untilLook = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               nextLook - std::chrono::steady_clock::now())
                               .count();
    const int received = nextSignal(signals, std::clamp<cli::duration>(untilLook, 0, cli::kSecond));
    if (received == 0) {
      noteStore(r);
      if (std::chrono::steady_clock::now() < nextLook) continue;
      nextLook = std::chrono::steady_clock::now() + std::chrono::nanoseconds(interval);
      if (!r.watcher.empty()) r.watcher.poll();
    } else if (received == SIGHUP) {
      reload(r);
    } else if (received == SIGTERM || received == SIGINT) {
      break;
    }
  }
  sd_notify(0, "STOPPING=1");
  bool cut = false;
  const auto waitFor = [&](cli::duration d, const auto& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(d);
    while (!cut && !done() && std::chrono::steady_clock::now() < deadline) {
      const timespec tick{0, 50'000'000};
      const int got = sigtimedwait(&signals, nullptr, &tick);
      cut = got == SIGTERM || got == SIGINT;
    }
  };
  if (o.drainGrace > 0) {
    handler.setDraining();
    log.event("info", "stop",
              "/healthz 已返回 503，照常服务 " + cli::durationText(o.drainGrace) +
                  "，之后不再接受新连接");
    waitFor(o.drainGrace, [] { return false; });
  }
  server.drain();
  const auto drainEnds = std::chrono::steady_clock::now() + std::chrono::nanoseconds(o.drainTime);
  log.event("info", "stop", "停止接受新连接，等待进行中的请求完成");
  waitFor(o.drainTime, [&] { return server.drained(); });
  server.stop();
  log.event("info", "stop", std::string(kProgram) + " 已停止");
  // A reader of the log that has stalled (journald, a shipper) holds up no stop: its lines are
  // given up at the drain's end, or kLastLogLines after a drain that took all its time (a
  // reader that keeps up takes the last lines in far less).
  const auto logEnds = std::max(drainEnds, std::chrono::steady_clock::now() + kLastLogLines);
  waitFor(std::chrono::duration_cast<std::chrono::nanoseconds>(logEnds -
                                                               std::chrono::steady_clock::now())
              .count(),
          [&] { return log.written(); });
  log.finish(cut ? std::chrono::steady_clock::now() : logEnds);
}

// Why no key was found, and how to add one. A file given but empty is named: under the packaged
// unit it is systemd's copy of the keys file, which the operator does not edit directly.
Error noKeys(const std::string& keysFile, const cli::getenvFunc& getenv) {
  if (keysFile.empty()) {
    return Error(
        "没有配置任何 API 密钥：请用 --keys 指定密钥文件，或设置环境变量 ORVALE_SERVER_KEYS"
        "（以逗号分隔）");
  }
  const std::string credentials = getenv("CREDENTIALS_DIRECTORY");
  const bool copy = !credentials.empty() && keysFile.starts_with(credentials + "/");
  return Error("密钥文件 " + keysFile + " 中没有任何密钥" +
               (copy ? "（这是 systemd 按单元的 LoadCredential= 交给服务的副本，只在启动时复制，"
                       "改了原文件后请 systemctl restart）"
                     : "") +
               "：每行写一个密钥，空行和以 # 开头的行不算（可用 orvale-server keys new --keys " +
               keysFile +
               " --label 名称 生成一个）；也可设置环境变量 ORVALE_SERVER_KEYS（以逗号分隔）");
}

}  // namespace

std::expected<keysFile, Error> loadKeys(const serverOptions& options,
                                        const cli::getenvFunc& getenv) {
  const limitSettings defaults{.dailyLimit = options.dailyLimit, .rateLimit = options.rateLimit};
  keysFile loaded{keyring(defaults), {}};
  if (!options.keysFile.empty()) {
    auto fromFile = readKeysFile(options.keysFile, defaults);
    if (!fromFile) return std::unexpected(fromFile.error());
    loaded = std::move(*fromFile);
  }
  const auto listed = splitKeyList(getenv(std::string(kKeysVariable)));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i].size() < kShortKey) {
      loaded.warnings.push_back(std::string(kKeysVariable) + " 的第 " + std::to_string(i + 1) +
                                " 个" + shortKeyWarning(listed[i].size()));
    }
    // A key that the file holds already keeps the file's plan and label.
    loaded.keys.add(listed[i], "env:" + std::to_string(i + 1));
  }
  if (loaded.keys.size() == 0) return std::unexpected(noKeys(options.keysFile, getenv));
  return loaded;
}

int runServer(const std::vector<std::string>& args, const cli::writer& out, const cli::writer& err,
              const cli::getenvFunc& getenv) {
  const auto complain = [&](const Error& e) {
    (void)err(std::string(kProgram) + ": " + e.text() + "\n");
  };
  if (!args.empty() && args.front() == "install-data") {
    return installData(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  if (!args.empty() && args.front() == "keys") {
    return runKeysCommand(std::vector<std::string>(args.begin() + 1, args.end()), out, err);
  }
  if (!args.empty() && args.front() == "usage") {
    return runUsageCommand(std::vector<std::string>(args.begin() + 1, args.end()), out, err,
                           getenv);
  }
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
  // The sink holds a copy of the stream: the log's thread may outlive this function (see
  // logWriter::finish).
  logWriter log(options->log, [err](std::string_view line) { (void)err(line); });
  if (auto threads = checkThreads(*options); !threads) {
    complain(threads.error());
    return 2;
  }
  // Counted once: the loops, the locator's readers and the store's connections must agree, and
  // a reload must not find another number.
  options->threads = static_cast<std::int64_t>(loopCount(*options));
  auto cap = connectionCap(*options, log);
  if (!cap) {
    complain(cap.error());
    return 2;
  }
  // A missing key is a settings error (2), a broken database a start-up failure (1).
  auto keys = loadKeys(*options, getenv);
  if (!keys) {
    complain(keys.error());
    return 2;
  }
  const std::vector<std::string> keyWarnings = std::move(keys->warnings);
  auto locator = openLocator(*options);
  if (!locator) {
    complain(locator.error());
    return 1;
  }
  const auto data = makeData(std::move(keys->keys), std::move(*locator));

  // The signals are blocked before any thread starts, so every thread inherits the mask and
  // only sigwait in this thread sees them: nothing runs in signal-handler context.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto quota = openQuotaStore(options->state, getenv, loopCount(*options),
                              {options->dayZone, !options->dayZone.empty()});
  if (!quota) {
    complain(quota.error());
    return 1;
  }
  const std::string stateText =
      (*quota)->describe() + "，每日额度按 " + (*quota)->dayZone() + " 时区计算";
  const std::string stateWarning = (*quota)->warning();
  metricsRegistry metrics;
  serviceHandler handler({.maxBody = static_cast<std::size_t>(options->maxBody),
                          .maxHeader = static_cast<std::size_t>(options->maxHeader),
                          .version = version()},
                         data, std::move(*quota), metrics);
  auto server = httpService::open(httpSettingsFrom(*options, *cap), handler, metrics, log);
  if (!server) {
    complain(server.error());
    return 1;
  }
  if (auto started = (*server)->start(); !started) {
    complain(started.error());
    return 1;
  }
  // From here on only the log writes to standard error, and never from an event loop.
  if (auto queued = log.startQueue(kLogQueueBytes, [&metrics] { metrics.logLineDropped(); });
      !queued) {
    complain(queued.error());
    return 1;
  }
  log.event("info", "start", startLine(**server, *options, *data, stateText));
  noteDataAge(*options, *data->locator, metrics, log);
  if (!stateWarning.empty()) log.event("warning", "state", stateWarning);
  warnAboutKeys(keyWarnings, log);
  sd_notify(0, "READY=1");
  running r{.options = *options,
            .getenv = getenv,
            .handler = handler,
            .server = **server,
            .metrics = metrics,
            .log = log,
            .watcher = {},
            .storeUnready = {}};
  serveUntilStopped(signals, r);
  return 0;
}

int Main(int argc, char** argv) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  guardMappedFiles();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return runServer(args, cli::standardStream(STDOUT_FILENO), cli::standardStream(STDERR_FILENO),
                   cli::processGetenv);
}

}  // namespace orvale::server
