// What a hostile or broken service, or a careless user, can do to one run of the real binary:
// memory, stack, time and the key must stay within bounds whatever it is sent.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace orvale::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::httpServer;
using testsupport::rawConnection;

constexpr const char* kKey = "sekrit-KEY-5f2e";

// A gzip member that decodes to 1 GiB of zeros, about 1 MB on the wire. Deflate restarts after a
// full flush, so every further MiB compresses to the same bytes and is written by copy.
std::string gzipBomb() {
  constexpr std::size_t mib = 1 << 20;
  constexpr int mibs = 1024;
  const std::string zeros(mib, '\0');
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto pump = [&](std::string_view in, int flush) {
    std::string out(deflateBound(&z, in.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string first = pump(zeros, Z_FULL_FLUSH);
  const std::string next = pump(zeros, Z_FULL_FLUSH);
  const std::string last = pump({}, Z_FINISH);
  deflateEnd(&z);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), mib);
  for (std::size_t len = mib; len < mibs * mib; len *= 2) crc = crc32_combine(crc, crc, len);
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  out += first;
  for (int i = 1; i < mibs; ++i) out += next;
  out += last;
  const std::uint32_t size = mibs * mib;  // modulo 2^32, as the format says
  for (std::uint32_t v : {static_cast<std::uint32_t>(crc), size}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

// A service that reads the request, writes `head`, then `piece` every 100 ms until the client
// goes away.
std::unique_ptr<httpServer> drip(std::string head, std::string piece) {
  return httpServer::raw([=](rawConnection& conn, int) {
    if (!conn.readRequest() || !conn.write(head)) return;
    for (int i = 0; i < 100 && conn.write(piece); ++i) std::this_thread::sleep_for(100ms);
  });
}

// A service that answers every request with `head` (status line and fields) and `body`.
std::unique_ptr<httpServer> answer(std::string head, std::string body) {
  return httpServer::raw([=](rawConnection& conn, int) {
    while (conn.readRequest()) {
      const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      if (!conn.write(head + length) || !conn.write(body)) return;
    }
  });
}

// Answers the first batch of 100 in full, then drops the kept-alive connection on the next POST
// after reading it.
std::unique_ptr<httpServer> dropsSecondPost(int* posts) {
  std::string results = R"({"results":[)";
  for (int i = 0; i < 100; ++i) results += std::string(i > 0 ? "," : "") + R"({"ip":"x"})";
  results += "]}";
  return httpServer::raw([=](rawConnection& conn, int) {
    while (conn.readRequest()) {
      if (++*posts == 2) return conn.close();
      conn.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(results.size()) +
                 "\r\n\r\n" + results);
    }
  });
}

struct run {
  testsupport::processResult result;
  long peakKiB = 0;
  std::chrono::milliseconds took{};
};

run runMeasured(const std::vector<std::string>& args) {
  testsupport::tempDir dir;
  const std::string peakFile = (dir.path() / "peak").string();
  std::vector<std::string> all{peakFile, ORVALE_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  const auto started = std::chrono::steady_clock::now();
  run r;
  r.result = testsupport::runBinary(ORVALE_PEAK_RSS, all, {{"ORVALE_API_KEY", kKey}});
  r.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
  std::ifstream(peakFile) >> r.peakKiB;
  return r;
}

std::vector<std::string> addresses(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("192.0.2." + std::to_string(i % 256));
  return out;
}

TEST(Faults, StayWithinMemoryStackTimeAndNeverShowTheKey) {
  testsupport::tempDir dir;
  const std::string deepArrays =
      dir.write("arrays.json", std::string(1'000'000, '[') + std::string(1'000'000, ']'));
  std::string deepObjects = R"({"url":)";
  for (int i = 0; i < 1'000'000; ++i) deepObjects += R"({"a":)";
  const std::string deepConfig = dir.write("objects.json", deepObjects);

  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const auto bomb = answer(ok + "Content-Encoding: gzip\r\n", gzipBomb());
  const auto headerDrip = drip(ok, "X-Drip: 1\r\n");
  const auto bodyDrip = drip(ok + "Content-Length: 100000\r\n\r\n", " ");
  const auto deepAnswer = answer(ok, std::string(1'000'000, '['));
  const auto deepRecords = answer(ok, R"({"quota":)" + deepObjects.substr(7, 1'000'000));
  int posts = 0;
  const auto dropper = dropsSecondPost(&posts);
  const auto plain = answer(ok, R"({"ip":"192.0.2.0","found":true})");

  struct Case {
    const char* name;
    const httpServer* service;
    std::string option;  // one more option with its value after -u SERVICE -t 1s, if any
    std::string value;
    int addresses;
    int wantStatus;
    std::string wantErr;  // how stderr starts
    long extraKiB;        // most peak memory over that of a plain lookup
  };
  // The JSON reader keeps what it needs per open level on the heap (about 18 bytes, twice that
  // under the sanitizers), not on the stack: deep nesting costs memory in proportion, and a
  // stack overflow would show as a signal.
  const Case cases[] = {
      {"1 GiB gzip bomb", bomb.get(), "", "", 1, 1, "orvale: 解析 API 响应失败: ", 4 << 10},
      {"header drip", headerDrip.get(), "", "", 1, 1, "orvale: 请求 API 失败: timed out after 1s\n",
       4 << 10},
      {"body drip", bodyDrip.get(), "", "", 1, 1, "orvale: 读取 API 响应失败: timed out after 1s\n",
       4 << 10},
      {"1M-deep arrays in an answer", deepAnswer.get(), "", "", 1, 1,
       "orvale: 解析 API 响应失败: ", 64 << 10},
      {"200k-deep objects in an answer", deepRecords.get(), "", "", 1, 1,
       "orvale: 解析 API 响应失败: ", 64 << 10},
      {"1M-deep arrays in the config file", plain.get(), "-c", deepArrays, 1, 2,
       "orvale: 解析配置文件 " + deepArrays + " 失败: ", 64 << 10},
      {"1M-deep objects in the config file", plain.get(), "-c", deepConfig, 1, 2,
       "orvale: 解析配置文件 " + deepConfig + " 失败: ", 64 << 10},
      {"endless config file", plain.get(), "-c", "/dev/zero", 1, 2,
       "orvale: 读取配置文件失败: read /dev/zero: File too large\n", 48 << 10},
      {"kept-alive connection dropped after a POST", dropper.get(), "", "", 150, 1,
       "orvale: 请求 API 失败: server closed the connection before answering; the request was "
       "not sent again\n",
       4 << 10},
      {"key refused before sending", plain.get(), "-k", std::string(kKey) + "\x01x", 1, 1,
       "orvale: 请求 API 失败: invalid header field value for \"Authorization\"\n", 4 << 10},
  };

  const run baseline = runMeasured({"-u", plain->url(""), "192.0.2.0"});
  ASSERT_EQ(baseline.result.status, 0) << baseline.result.err;
  ASSERT_GT(baseline.peakKiB, 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"-u", c.service->url(""), "-t", "1s"};
    if (!c.option.empty()) args.insert(args.end(), {c.option, c.value});
    for (const auto& a : addresses(c.addresses)) args.push_back(a);
    const run r = runMeasured(args);
    EXPECT_EQ(r.result.status, c.wantStatus);  // no crash: a signal would show as 128 + n
    EXPECT_EQ(r.result.out, "");
    EXPECT_TRUE(r.result.err.starts_with(c.wantErr)) << r.result.err;
    EXPECT_LT(r.took, 2500ms);
    EXPECT_LE(r.peakKiB - baseline.peakKiB, c.extraKiB) << "peak " << r.peakKiB << " KiB";
    EXPECT_EQ(r.result.err.find(kKey), std::string::npos);
  }
  EXPECT_EQ(posts, 2) << "the second POST was not sent again";
}

}  // namespace
}  // namespace orvale::cli
