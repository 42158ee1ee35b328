// The work of one 100-address batch without any HTTP: locating and encoding alone, and the whole
// handler (reading the body, the key check, the charge, locating, encoding, gzip). The served
// figures of server/bench/load.sh are compared with these.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "cli/records.h"
#include "server/handler.h"
#include "server/wire.h"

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

const Locator& locator() {
  static const auto opened = Locator::open(kDatabase, 1);
  if (!opened) std::abort();
  return **opened;
}

void locateAndEncode(benchmark::State& state) {
  const auto ips = addresses();
  const Locator& l = locator();
  for (auto _ : state) {
    cli::batchResponse answer;
    for (const auto& ip : ips) answer.Results.push_back(l.lookup(ip));
    std::string body = cli::writeJSON(answer, {});
    if (state.range(0) != 0) body = *gzip(body);
    benchmark::DoNotOptimize(body);
  }
  state.counters["addresses/s"] =
      benchmark::Counter(100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(locateAndEncode)->Arg(0)->Arg(1)->ArgName("gzip");

void wholeHandler(benchmark::State& state) {
  Metrics metrics;
  auto data = std::make_shared<serviceData>();
  data->keys.add("k");
  data->locator = std::shared_ptr<const Locator>(&locator(), [](const Locator*) {});
  const limitSettings unlimited{.dailyLimit = 0, .rateLimit = 0};
  Handler handler({.limits = unlimited, .version = "bench"}, data,
                  std::make_unique<Limiter>(unlimited), metrics);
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

}  // namespace
}  // namespace orvale::server

BENCHMARK_MAIN();
