// The work of one 100-address batch without any HTTP: locating and encoding alone, and the whole
// handler (reading the body, the key check, the charge, locating, encoding, gzip). The served
// figures of server/bench/load.sh are compared with these.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libloc/libloc.h>
// libloc's other headers lack C++ guards of their own.
#include <libloc/database.h>
#include <libloc/network.h>
}

#include <arpa/inet.h>

#include "server/handler.h"
#include "server/libloc_networks.h"
#include "server/wire.h"
#include "wire/records.h"

namespace orvale::server {
namespace {

constexpr const char* kDatabase = "/usr/share/libloc-location/location.db";

std::vector<std::string> addresses() {
  // The same spread of addresses that the load benchmark sends.
  std::vector<std::string> ips;
  for (int i = 0; i < 100; ++i) {
    ips.push_back(i % 4 == 3
                      ? "2a00:1450:4001::" + std::to_string(i)
                      : std::to_string(i * 2 + 1) + "." + std::to_string(i * 7 % 256) + ".3.4");
  }
  return ips;
}

const addressLocator& locator() {
  static const auto opened = addressLocator::open(kDatabase, 1);
  if (!opened) std::abort();
  return **opened;
}

// libloc with DB-IP's two city files from the folder ORVALE_BENCH_CITY names; nothing without it.
const addressLocator* cityLocator() {
  static const auto opened = []() -> std::expected<std::unique_ptr<addressLocator>, Error> {
    const char* dir = std::getenv("ORVALE_BENCH_CITY");
    if (dir == nullptr) return std::unexpected(Error("ORVALE_BENCH_CITY not set"));
    return addressLocator::open(
        kDatabase, 1,
        {std::string(dir) + "/dbip-city-ipv4.mmdb", std::string(dir) + "/dbip-city-ipv6.mmdb"});
  }();
  return opened ? opened->get() : nullptr;
}

// The batch as the service writes it, with or without the city files: what they cost a lookup.
void locateAndEncodeServed(benchmark::State& state) {
  const auto ips = addresses();
  const addressLocator* l = state.range(0) != 0 ? cityLocator() : &locator();
  if (l == nullptr) {
    state.SkipWithError("ORVALE_BENCH_CITY not set");
    return;
  }
  for (auto _ : state) {
    cli::batchResponse answer;
    for (const auto& ip : ips) answer.Results.push_back(l->lookup(ip));
    std::string body;
    cli::appendRecord(body, cli::serviceBatchFields(), &answer, {});
    benchmark::DoNotOptimize(body);
  }
  state.counters["addresses/s"] =
      benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(locateAndEncodeServed)->Arg(0)->Arg(1)->ArgName("city");

void locateAndEncode(benchmark::State& state) {
  const auto ips = addresses();
  const addressLocator& l = locator();
  gzipCompressor gzip;
  for (auto _ : state) {
    cli::batchResponse answer;
    for (const auto& ip : ips) answer.Results.push_back(l.lookup(ip));
    std::string body = cli::writeJSON(answer, {});
    if (state.range(0) != 0) body = *gzip.compress(body);
    benchmark::DoNotOptimize(body);
  }
  state.counters["addresses/s"] =
      benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(locateAndEncode)->Arg(0)->Arg(1)->ArgName("gzip");

// What opening the database costs at start-up and at each reload, the locator whole and the part
// of it that reads where every network lies.
void openDatabase(benchmark::State& state) {
  for (auto _ : state) {
    auto l = addressLocator::open(kDatabase, 1);
    if (!l) state.SkipWithError("cannot open the database");
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(openDatabase)->Unit(benchmark::kMillisecond)->Iterations(5);

// One libloc handle, for what the locator does with it inside.
struct liblocHandle {
  loc_ctx* ctx = nullptr;
  loc_database* db = nullptr;
  liblocHandle() {
    FILE* f = std::fopen(kDatabase, "r");
    if (f == nullptr || loc_new(&ctx) != 0 || loc_database_new(ctx, &db, f) != 0) std::abort();
    std::fclose(f);
  }
  ~liblocHandle() {
    loc_database_unref(db);
    loc_unref(ctx);
  }
};

void readNetworks(benchmark::State& state) {
  liblocHandle h;
  std::size_t networks = 0;
  for (auto _ : state) {
    const auto n = liblocNetworks::read(h.db);
    networks = n.size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["networks"] = static_cast<double>(networks);
}
BENCHMARK(readNetworks)->Unit(benchmark::kMillisecond)->Iterations(5);

// What telling an answer's network adds to each lookup: the search beside libloc's own.
void networkOfAnswer(benchmark::State& state) {
  liblocHandle h;
  const auto networks = liblocNetworks::read(h.db);
  struct matched {
    address a;
    bool found;
    unsigned prefix;
  };
  std::vector<matched> batch;
  for (const auto& ip : addresses()) {
    const address a = *parseAddress(ip);
    in6_addr in{};
    std::memcpy(&in, a.bytes.data(), sizeof in);
    loc_network* net = nullptr;
    unsigned prefix = 0;
    const bool found = loc_database_lookup(h.db, &in, &net) == 0 && net != nullptr;
    if (found) {
      prefix = loc_network_prefix(net) + (loc_network_address_family(net) == AF_INET ? 96 : 0);
      loc_network_unref(net);
    }
    batch.push_back({a, found, prefix});
  }
  for (auto _ : state) {
    for (const auto& m : batch) benchmark::DoNotOptimize(networks.holding(m.a, m.found, m.prefix));
  }
  state.counters["addresses/s"] =
      benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(networkOfAnswer);

void wholeHandler(benchmark::State& state) {
  metricsRegistry metrics;
  auto data = std::make_shared<serviceData>();
  const limitSettings unlimited{.dailyLimit = 0, .rateLimit = 0};
  data->keys = keyring(unlimited);
  data->keys.add("k");
  data->locator = std::shared_ptr<const addressLocator>(&locator(), [](const addressLocator*) {});
  serviceHandler handler({.version = "bench"}, data, std::make_unique<memoryStore>(), metrics);
  const std::string body = cli::writeJSON(cli::batchRequest{addresses()}, {});
  const httpRequest req{.method = "POST",
                        .target = kLookupPath,
                        .hasAuthorization = true,
                        .authorization = "Bearer k",
                        .acceptEncoding = "gzip",
                        .body = body};
  for (auto _ : state) {
    auto r = handler.handle(req);
    if (r.status != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(r);
  }
  state.counters["addresses/s"] =
      benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(wholeHandler);

// One charge of 100 addresses in each quota store, waited for: what a batch costs beyond the
// lookups when calls come one at a time (the service has many in flight at once). The
// SQLite file goes to the temporary folder; Redis is measured when ORVALE_BENCH_REDIS names one
// (e.g. redis://127.0.0.1:6379).
void charge(benchmark::State& state, std::string where) {
  const limitSettings unlimited{.dailyLimit = 0, .rateLimit = 0};
  const auto getenv = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  if (where == "redis") where = getenv("ORVALE_BENCH_REDIS");
  if (where.empty()) {
    state.SkipWithError("ORVALE_BENCH_REDIS not set");
    return;
  }
  auto store = openQuotaStore(where, getenv, 1);
  if (!store) {
    state.SkipWithError(store.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    const auto now = wallClock::now();
    benchmark::DoNotOptimize((*store)->check({.key = "bench-key",
                                              .addresses = 100,
                                              .now = now,
                                              .deadline = steadyClock::now() + kQuotaDeadline,
                                              .limits = unlimited}));
  }
}
BENCHMARK_CAPTURE(charge, memory, std::string("memory"));
BENCHMARK_CAPTURE(charge, sqlite, "sqlite:" + std::string(P_tmpdir) + "/orvale-bench-quota.db");
BENCHMARK_CAPTURE(charge, redis, std::string("redis"));

}  // namespace
}  // namespace orvale::server

BENCHMARK_MAIN();
