// Reading a batch answer as large as the client ever reads (maxResponseBytes, 1 MiB): the reader
// the program uses, its syntax check alone, the plain reference reader, and writing it back out.
//
//   cmake --preset release -DORVALE_BUILD_BENCH=ON && cmake --build --preset release --target
//   json_bench build/release/bench/json_bench
#include <benchmark/benchmark.h>

#include <string>

#include "client/client.h"
#include "wire/records.h"

namespace {

using namespace orvale::cli;

// A compact answer of the service's shape, just under the read cap: mostly Chinese place names,
// a few reserved ranges and escapes, as the bundled service writes them.
Result result(int i) {
  Result r;
  r.IP = std::to_string(1 + i % 223) + "." + std::to_string(i % 256) + "." +
         std::to_string((i * 7) % 256) + "." + std::to_string(1 + i % 254);
  r.Found = i % 17 != 0;
  r.Reserved = i % 29 == 0;
  if (r.Reserved) r.Category = "私有地址";
  r.Country = "中国";
  r.Province = i % 3 == 0 ? "广东省" : "浙江省";
  r.City = i % 3 == 0 ? "深圳市" : "杭州市";
  r.District = i % 5 == 0 ? "南山区" : "";
  r.ISP = i % 2 == 0 ? "电信" : "China Unicom \"CU\"";
  r.Location = r.Country + " · " + r.Province + " · " + r.City;
  r.Region = "华南";
  return r;
}

std::string batchAnswer() {
  batchResponse answer;
  answer.quota = {1000000, 12345, 987655, "2025-01-02T00:00:00+08:00", 600};
  // Grown a hundred results at a time, then cut back to the last size under the cap.
  std::string doc;
  for (int i = 0; doc.size() <= maxResponseBytes; ++i) {
    answer.Results.push_back(result(i));
    if (i % 100 == 0) doc = writeJSON(answer, {});
  }
  while (doc.size() > maxResponseBytes) {
    answer.Results.pop_back();
    doc = writeJSON(answer, {});
  }
  return doc;
}

const std::string& answer() {
  static const std::string doc = batchAnswer();
  return doc;
}

void readBatch(benchmark::State& state) {
  const std::string& doc = answer();
  for (auto _ : state) {
    batchResponse out;
    if (!readJSON(doc, out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(readBatch);

// As a run reads each answer: onto the end of its list of results, reserved for every address.
void readBatchAppend(benchmark::State& state) {
  const std::string& doc = answer();
  std::vector<Result> results;
  results.reserve(4096);
  for (auto _ : state) {
    results.clear();
    batchAppend out{&results, 0, {}};
    if (!readJSON(doc, out)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(results.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(readBatchAppend);

void readBatchReference(benchmark::State& state) {
  const std::string& doc = answer();
  for (auto _ : state) {
    batchResponse out;
    if (!readRecordReference(doc, batchResponseFields(), &out)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(readBatchReference);

void validateBatch(benchmark::State& state) {
  const std::string& doc = answer();
  for (auto _ : state) {
    if (!validateJSON(doc)) state.SkipWithError("invalid");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(validateBatch);

void writeBatch(benchmark::State& state) {
  batchResponse in;
  (void)readJSON(answer(), in);
  for (auto _ : state) {
    std::string out = writeJSON(in, {.indent = true});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer().size()));
}
BENCHMARK(writeBatch);

}  // namespace

BENCHMARK_MAIN();
