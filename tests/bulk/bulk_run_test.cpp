// Whole orvale-bulk runs in-process: against the real service (a child orvale-server on a free
// loopback port, memory state) for reading, formats, dedupe and the daily allowance; against a
// scripted server for what the real one does not do on demand (a 429 with Retry-After: 1, a 503,
// a dropped connection, answers that come back out of order).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "bulk/bulk.h"
#include "bulk/cache.h"
#include "bulk/service.h"
#include "support/http_server.h"
#include "support/tempdir.h"
#include "support/tls.h"
#include "wire/records.h"

namespace orvale::cli::bulk {
namespace {

constexpr const char* kKey = realService::key;

struct outcome {
  int status = -1;
  std::string out, err;
};

struct runner {
  explicit runner(std::string url, std::string stdinText = "")
      : url(std::move(url)), stdinText(std::move(stdinText)) {}

  std::string url;
  std::string stdinText;
  bool terminal = false;
  std::map<std::string, std::string, std::less<>> env;
  std::function<interruption()> interrupted;
  std::string cacheDir;  // empty: no cache
  std::int64_t now = 0;  // Unix seconds; 0: the clock's

  outcome operator()(std::vector<std::string> args) const {
    outcome o;
    processIO io;
    io.args = std::move(args);
    auto text = std::make_shared<std::string>(stdinText);
    auto at = std::make_shared<std::size_t>(0);
    io.stdinReader = [text, at](char* buf, std::size_t size) -> std::expected<std::size_t, Error> {
      const std::size_t n = std::min(size, text->size() - *at);
      std::copy_n(text->data() + *at, n, buf);
      *at += n;
      return n;
    };
    io.out = [&o](std::string_view b) -> Status {
      o.out += b;
      return {};
    };
    io.err = [&o](std::string_view b) -> Status {
      o.err += b;
      return {};
    };
    auto vars = env;
    vars.emplace("ORVALE_URL", url);
    vars.emplace("ORVALE_API_KEY", kKey);
    io.getenv = [vars](std::string_view name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    io.userConfigDir = [] {
      return std::expected<std::string, Error>(std::unexpected(Error("none")));
    };
    if (!cacheDir.empty()) {
      io.userCacheDir = [dir = cacheDir] { return std::expected<std::string, Error>(dir); };
    }
    if (now != 0) io.unixNow = [t = now] { return t; };
    io.stdoutIsTerminal = terminal;
    io.stderrIsTerminal = terminal;
    io.retries.firstPause = std::chrono::milliseconds(20);
    io.retries.retryFor = std::chrono::seconds(5);
    io.interrupted = interrupted;
    o.status = run(io);
    return o;
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BulkRun, ReadsFilesStdinAndLogsAndKeepsOneLinePerInputLine) {
  realService service;
  testsupport::tempDir dir;
  std::vector<std::string> ips = addresses(450);
  ips.insert(ips.begin() + 7, "8.8.8.8");
  ips.insert(ips.begin() + 300, "8.8.8.8");         // a repeat: asked once, written twice
  ips.insert(ips.begin() + 301, "::ffff:8.8.8.8");  // the same address written otherwise
  ips.push_back("2001:4860:4860::8888");
  const std::string file = dir.write("ips.txt", "# list\n" + joined(ips) + "bogus line\n");
  runner r{service.url(), "192.168.1.1\n1.1.1.1\n"};
  const outcome o = r({"--format", "jsonl", "-p", "3", file, "-"});
  ASSERT_EQ(o.status, 0) << o.err;
  const auto got = lines(o.out);
  ASSERT_EQ(got.size(), ips.size() + 2);
  for (std::size_t i = 0; i < ips.size(); ++i) {
    Result result;
    ASSERT_TRUE(readJSON(got[i], result)) << got[i];
    ASSERT_EQ(result.IP, ips[i]) << i;
  }
  Result first, repeat;
  ASSERT_TRUE(readJSON(got[7], first));
  ASSERT_TRUE(readJSON(got[300], repeat));
  EXPECT_EQ(writeJSON(first, {}), writeJSON(repeat, {}));
  Result reserved;
  ASSERT_TRUE(readJSON(got[ips.size()], reserved));
  EXPECT_TRUE(reserved.Reserved);
  // The bad line is named with its file and line number, on standard error only; so is the
  // summary with the quota line.
  EXPECT_NE(o.err.find(file + ":" + std::to_string(ips.size() + 2) +
                       ": 不是 IP 地址，已跳过: \"bogus line\""),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("已输出 456 条结果（454 个不同的地址）\n每日额度 10,000，已用 "),
            std::string::npos)
      << o.err;

  // --no-dedupe asks for every line; --extract takes the addresses out of a log.
  runner logs{service.url(),
              "203.0.113.9 - - [10/Oct/2024:13:55:36] \"GET /?from=192.0.2.4 HTTP/1.1\" 200\n"
              "[2001:db8::1]:443 again 203.0.113.9\n"};
  const outcome extracted =
      logs({"--extract", "--no-dedupe", "-f", "tsv", "--fields", "ip,reserved"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(
      extracted.out,
      "ip\treserved\n203.0.113.9\ttrue\n192.0.2.4\ttrue\n2001:db8::1\ttrue\n203.0.113.9\ttrue\n");
}

#ifndef _WIN32
// A pipe named as a file (a named pipe, /dev/stdin, a shell's <(...)) can be read only once:
// neither the check that the file opens nor the count for the progress line may read it first.
TEST(BulkRun, ReadsAPipeNamedAsAFileOnceWithTheProgressLineOn) {
  realService service;
  testsupport::tempDir dir;
  const std::string fifo = (dir.path() / "ips").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> ips = addresses(150);
  std::thread writer([&] { std::ofstream(fifo) << joined(ips); });
  runner r{service.url()};
  r.terminal = true;
  auto run = std::async(std::launch::async, [&] { return r({"-f", "jsonl", fifo}); });
  // Should the run wait for a writer that has come and gone, one that writes nothing ends it.
  while (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
    ADD_FAILURE() << "the run waited for a second writer";
  }
  writer.join();
  const outcome o = run.get();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(lines(o.out).size(), ips.size()) << o.err;
}
#endif

TEST(BulkRun, EveryFormatHasItsDefaultAndCSVQuotes) {
  realService service;
  runner r{service.url(), "8.8.8.8\n192.168.1.1\n"};
  const outcome text = [&] {
    runner t = r;
    t.terminal = true;
    return t({"-q"});
  }();
  ASSERT_EQ(text.status, 0) << text.err;
  const auto textLines = lines(text.out);
  ASSERT_EQ(textLines.size(), 2u) << text.out;
  EXPECT_EQ(textLines[1], "192.168.1.1  私有地址");
  EXPECT_EQ(text.err, "");  // quiet: no progress, no summary

  // Without -q a terminal sees the progress line, rewritten in place and cleared at the end.
  testsupport::tempDir dir;
  const std::string file = dir.write("ips.txt", "8.8.8.8\n192.168.1.1\n");
  runner shown{service.url()};
  shown.terminal = true;
  const outcome progress = shown({file});
  ASSERT_EQ(progress.status, 0) << progress.err;
  EXPECT_TRUE(progress.err.starts_with("\r已完成 ")) << progress.err;
  EXPECT_NE(progress.err.find("/2"), std::string::npos) << progress.err;  // the total of a file
  EXPECT_NE(progress.err.find("\r\x1b[Korvale-bulk: 已输出 2 条结果"), std::string::npos)
      << progress.err;

  const outcome jsonl = r({});
  ASSERT_EQ(jsonl.status, 0);
  EXPECT_EQ(lines(jsonl.out).size(), 2u);
  EXPECT_TRUE(jsonl.out.starts_with("{\"ip\":\"8.8.8.8\",\"found\":"));

  const outcome csv = r({"-f", "csv", "--fields", "ip,category,location"});
  ASSERT_EQ(csv.status, 0);
  EXPECT_TRUE(csv.out.starts_with("ip,category,location\n8.8.8.8,,")) << csv.out;
  EXPECT_TRUE(csv.out.ends_with("192.168.1.1,私有地址,\n")) << csv.out;
}

TEST(BulkRun, AllowanceRunningOutKeepsWhatWasAnsweredAndTheRestForTomorrow) {
  testsupport::tempDir dir;
  std::vector<std::string> ips = addresses(700);
  ips.insert(ips.begin() + 600, ips[3]);  // answered today, so written today too
  const std::string input = dir.write("in.txt", joined(ips));
  const std::string left = (dir.path() / "left.txt").string();
  std::set<std::string> answered;
  {
    realService today({"--daily-limit", "250"});
    runner r{today.url()};
    const outcome o = r({"--remaining", left, "-p", "1", input});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("(quota_exceeded)"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("还有 450 个地址未查询，已写入 " + left), std::string::npos) << o.err;
    for (const auto& line : lines(o.out)) {
      Result result;
      ASSERT_TRUE(readJSON(line, result));
      answered.insert(result.IP);
    }
    EXPECT_EQ(lines(o.out).size(), 251u);  // the whole allowance, and the repeat
    EXPECT_EQ(answered.size(), 250u);
    // Exactly the unanswered lines, in input order.
    std::vector<std::string> expected;
    for (const auto& ip : ips) {
      if (!answered.contains(ip)) expected.push_back(ip);
    }
    EXPECT_EQ(slurp(left), joined(expected));
  }
  realService tomorrow({"--daily-limit", "1000"});
  runner r{tomorrow.url()};
  // The same command, reading what was left and writing the list again (empty when done). The
  // list keeps its mode: a private one stays private.
  namespace fs = std::filesystem;
  const fs::perms mine = fs::perms::owner_read | fs::perms::owner_write;
  fs::permissions(left, mine);
  const outcome o = r({"--remaining", left, left});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(fs::status(left).permissions(), mine);
  const auto rest = lines(o.out);
  EXPECT_EQ(rest.size(), 450u);
  for (const auto& line : rest) {
    Result result;
    ASSERT_TRUE(readJSON(line, result));
    EXPECT_TRUE(answered.insert(result.IP).second) << result.IP;
  }
  EXPECT_EQ(answered.size(), 700u);
  EXPECT_EQ(slurp(left), "");

  // One batch, and a day with less left than it and no answer yet to say how much: all of it is
  // used all the same (a first part found by halving, then what its answer says is left).
  realService small({"--daily-limit", "30"});
  runner s{small.url()};
  const outcome one = s({"-p", "1", dir.write("one.txt", joined(addresses(100)))});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(lines(one.out).size(), 30u);
  EXPECT_NE(one.err.find("还有 70 个地址未查询"), std::string::npos) << one.err;
}

// With --extract, what is left is the log's own lines that still hold an address not answered,
// whole; a log named as its own --remaining file is refused before anything is sent.
TEST(BulkRun, WhatIsLeftOfALogIsItsLinesAndTheLogIsNeverReplaced) {
  testsupport::tempDir dir;
  std::string log;
  const std::vector<std::string> ips = addresses(300);
  for (std::size_t i = 0; i < ips.size(); i += 2) {
    log += ips[i] + " - - \"GET /?via=" + ips[i + 1] + " HTTP/1.1\" 200\r\n";
    if (i % 50 == 0) log += "-- MARK --\n";
  }
  const std::string input = dir.write("access.log", log);
  const std::string left = (dir.path() / "left.log").string();
  realService service({"--daily-limit", "101"});
  runner r{service.url()};
  const outcome refused = r({"--extract", "--remaining", input, input});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--remaining 不能是输入文件"), std::string::npos) << refused.err;
  EXPECT_EQ(slurp(input), log);

  const outcome o =
      r({"--extract", "-p", "1", "-f", "csv", "--fields", "ip", "--remaining", left, input});
  EXPECT_EQ(o.status, 1) << o.err;
  const auto out = lines(o.out);
  ASSERT_EQ(out.size(), 102u);  // the header, and the whole allowance
  // The 101st address is the first of line 51: that line is kept whole, and every one after it
  // that holds an address; the marks between them hold none.
  std::string expected;
  for (std::size_t i = 100; i < ips.size(); i += 2) {
    expected += ips[i] + " - - \"GET /?via=" + ips[i + 1] + " HTTP/1.1\" 200\r\n";
  }
  EXPECT_EQ(slurp(left), expected);
}

// The day's use as the quota line tells it; -1 when there is none.
long long usedToday(const std::string& err) {
  std::smatch m;
  if (!std::regex_search(err, m, std::regex("已用 ([0-9,]+)"))) return -1;
  std::string n = m[1];
  std::erase(n, ',');
  return std::stoll(n);
}

// The cached column of CSV lines "ip,cached".
std::vector<std::string> cachedColumn(const std::string& out) {
  std::vector<std::string> column;
  for (const auto& line : lines(out)) column.push_back(line.substr(line.find(',') + 1));
  return column;
}

TEST(BulkRun, TheCacheAnswersLaterAddressesOfANetworkAndNothingIsCharged) {
  realService service;
  testsupport::tempDir dir, cache;
  runner r{service.url()};
  r.cacheDir = cache.path().string();
  r.now = 1'800'000'000;
  const std::vector<std::string> csv = {"-f", "csv", "--fields", "ip,cached"};
  const auto with = [&csv](std::vector<std::string> more) {
    more.insert(more.begin(), csv.begin(), csv.end());
    return more;
  };
  const std::string first = dir.write("first.txt", "11.1.1.7\n8.8.8.8\n");
  const outcome o1 = r(with({first}));
  ASSERT_EQ(o1.status, 0) << o1.err;
  EXPECT_EQ(o1.out, "ip,cached\n11.1.1.7,false\n8.8.8.8,false\n");
  const long long used = usedToday(o1.err);
  ASSERT_GT(used, 0) << o1.err;
  const std::string file = cacheFilePath(r.cacheDir, service.url());
  const std::string saved = slurp(file);
  // One entry a network, whatever the number of its addresses asked.
  EXPECT_EQ(lines(saved).size(), 3u) << saved;

  // A later run: every address of those networks from the cache, nothing sent, nothing charged.
  std::string later = "8.8.8.9\n";
  for (int i = 1; i <= 250; ++i) later += "11.1.1." + std::to_string(i) + "\n";
  const outcome o2 = r(with({dir.write("later.txt", later)}));
  ASSERT_EQ(o2.status, 0) << o2.err;
  const auto column = cachedColumn(o2.out);
  ASSERT_EQ(column.size(), 252u);
  EXPECT_EQ(std::count(column.begin(), column.end(), "true"), 251) << o2.out.substr(0, 200);
  EXPECT_NE(o2.err.find("其中 251 个地址的结果来自本地缓存，没有向服务查询"), std::string::npos)
      << o2.err;
  EXPECT_EQ(usedToday(o2.err), -1) << "a request was sent: " << o2.err;
  EXPECT_EQ(slurp(file), saved);  // nothing new to keep: the file is left as it was

  // --no-cache asks the service, and the day's use shows that nothing was charged before.
  const outcome o3 = r(with({"--no-cache", first}));
  EXPECT_EQ(o3.out, o1.out);
  EXPECT_EQ(usedToday(o3.err), used + 2) << o3.err;
  EXPECT_EQ(slurp(file), saved);

  // Within one run, addresses read after their network's answer came are answered from it.
  runner fresh = r;
  testsupport::tempDir other;
  fresh.cacheDir = other.path().string();
  // 11.1.4.0/22 is one network of the service's answers: its entry, 11.0.0.0/13, holds more
  // specific ones only outside it.
  std::string many;
  for (int i = 0; i < 1000; ++i)
    many += "11.1." + std::to_string(4 + i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
  const outcome o4 = fresh(with({"-p", "1", dir.write("many.txt", many)}));
  ASSERT_EQ(o4.status, 0) << o4.err;
  EXPECT_LT(usedToday(o4.err) - used - 2, 500) << o4.err;

  // Out of date: asked again, and kept anew.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::int64_t later;
    const char* cached;
  } ages[] = {
      {"within a week", {}, 6 * 86'400, "true"},
      {"past a week", {}, 7 * 86'400, "false"},
      {"past --cache-ttl", {"--cache-ttl", "1h"}, 3'600, "false"},
  };
  for (const Case& c : ages) {
    SCOPED_TRACE(c.name);
    testsupport::tempDir copy;
    runner aged = r;
    aged.cacheDir = copy.path().string();
    copy.write(std::filesystem::relative(file, r.cacheDir).string(), saved);
    aged.now = r.now + c.later;
    std::vector<std::string> args = with(c.args);
    args.push_back(first);
    const outcome o = aged(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(cachedColumn(o.out)[1], c.cached) << o.out;
  }
}

// City data that answers a /25 of a /24 differently: an answer for the rest of the /24 is kept
// for the half the service named, so the other half is still asked.
TEST(BulkRun, AnAnswerThatDiffersInsideANetworkIsNotTakenFromTheCache) {
  testsupport::tempDir dir, cache;
  const auto at = [&dir](const char* name) { return (dir.path() / name).string(); };
  const std::string write = "perl " ORVALE_SOURCE_DIR "/server/tests/fixtures/write-mmdb.pl " +
                            at("c.mmdb") + " " + at("a.mmdb") + " " + at("v4.mmdb") + " " +
                            at("v6.mmdb");
  ASSERT_EQ(std::system(write.c_str()), 0);
  realService service({"--mmdb", at("v4.mmdb")});
  runner r{service.url()};
  r.cacheDir = cache.path().string();
  const auto run = [&](const char* ips) {
    return r({"-f", "csv", "--fields", "ip,city,network,cached", dir.write("in.txt", ips)});
  };
  const outcome wide = run("8.8.8.200\n");
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_EQ(wide.out, "ip,city,network,cached\n8.8.8.200,,8.8.8.128/25,false\n");
  const outcome narrow = run("8.8.8.8\n8.8.8.201\n");
  EXPECT_EQ(narrow.out,
            "ip,city,network,cached\n8.8.8.8,Mountain View,8.8.8.0/25,false\n"
            "8.8.8.201,,8.8.8.128/25,true\n");
  EXPECT_EQ(run("8.8.8.9\n").out,
            "ip,city,network,cached\n8.8.8.9,Mountain View,8.8.8.0/25,true\n");
}

// Repeated addresses and cached answers take their answer from the ones kept once per content:
// two networks with the same answer still each show their own.
TEST(BulkRun, AnswersAlikeButForTheirNetworkKeepTheirOwn) {
  realService service;
  testsupport::tempDir dir, cache;
  runner r{service.url()};
  r.cacheDir = cache.path().string();
  const std::vector<std::string> args = {"-f", "csv", "--fields", "ip,isp,network,cached"};
  auto first = args;
  first.push_back(dir.write("a.txt", "8.8.8.8\n8.8.4.4\n8.8.8.8\n8.8.4.4\n"));
  const outcome o = r(first);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(
      o.out,
      "ip,isp,network,cached\n8.8.8.8,GOOGLE,8.8.8.0/24,false\n8.8.4.4,GOOGLE,8.8.4.0/24,false\n"
      "8.8.8.8,GOOGLE,8.8.8.0/24,false\n8.8.4.4,GOOGLE,8.8.4.0/24,false\n");
  auto second = args;
  second.push_back(dir.write("b.txt", "8.8.4.5\n8.8.8.9\n"));
  EXPECT_EQ(
      r(second).out,
      "ip,isp,network,cached\n8.8.4.5,GOOGLE,8.8.4.0/24,true\n8.8.8.9,GOOGLE,8.8.8.0/24,true\n");
}

TEST(BulkRun, ABrokenCacheFileIsIgnoredAndClearingRemovesTheCache) {
  realService service;
  testsupport::tempDir dir, cache;
  runner r{service.url()};
  r.cacheDir = cache.path().string();
  const std::string file = cacheFilePath(r.cacheDir, service.url());
  const std::string input = dir.write("in.txt", "8.8.8.8\n");
  const std::vector<std::string> args = {"-f", "csv", "--fields", "ip,cached", input};
  struct Case {
    const char* name;
    std::string content;
  } broken[] = {
      {"garbage", std::string("\x00\xff\x01 not ours", 12)},
      {"cut short", "orvale-bulk cache 1\t" + service.url() + "\n8.8.8.0/24\t17"},
      {"another service's", "orvale-bulk cache 1\thttp://127.0.0.1:1\n"},
  };
  for (const Case& c : broken) {
    SCOPED_TRACE(c.name);
    cache.write(std::filesystem::relative(file, r.cacheDir).string(), c.content);
    const outcome o = r(args);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "ip,cached\n8.8.8.8,false\n");
    EXPECT_TRUE(o.err.starts_with("orvale-bulk: 忽略本地缓存文件 " + file + ": ")) << o.err;
    // Replaced by a good one.
    const outcome again = r(args);
    EXPECT_EQ(again.out, "ip,cached\n8.8.8.8,true\n") << again.err;
    EXPECT_EQ(again.err.find("忽略"), std::string::npos) << again.err;
  }

  const outcome cleared = r({"--clear-cache"});
  EXPECT_EQ(cleared.status, 0);
  EXPECT_EQ(cleared.err, "orvale-bulk: 已清除本地缓存（1 个文件）\n");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(r(args).out, "ip,cached\n8.8.8.8,false\n");

  // A cache folder that cannot be made costs the cache, not the run.
  runner nowhere = r;
  nowhere.cacheDir = dir.write("a-file", "");
  const outcome o = nowhere(args);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "ip,cached\n8.8.8.8,false\n");
  EXPECT_NE(o.err.find("orvale-bulk: 无法写入本地缓存: "), std::string::npos) << o.err;
}

// Interrupted (Ctrl-C, a service manager's stop) partway: the answers on their way are still
// written, every other address is kept with --remaining, none is in both, and the status is the
// shell's for the signal.
TEST(BulkRun, AnInterruptedRunKeepsEveryAddressNotWritten) {
  realService service;
  testsupport::tempDir dir;
  const std::vector<std::string> ips = addresses(1500);
  const std::string input = dir.write("in.txt", joined(ips));
  const std::string left = (dir.path() / "left.txt").string();
  runner r{service.url()};
  auto asked = std::make_shared<int>(0);
  r.interrupted = [asked] {  // SIGINT, a few turns in
    return ++*asked >= 3 ? interruption{2, 1} : interruption{};
  };
  const outcome o = r({"--remaining", left, "-p", "1", input});
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_NE(o.err.find("已中断，不再发送查询"), std::string::npos) << o.err;
  // The summary counts what was written, not what was asked for.
  std::smatch summary;
  ASSERT_TRUE(
      std::regex_search(o.err, summary, std::regex("已输出 ([0-9,]+) 条结果（([0-9,]+) 个")))
      << o.err;
  EXPECT_EQ(summary[1], summary[2]);
  std::string written = summary[1];
  std::erase(written, ',');
  EXPECT_EQ(written, std::to_string(lines(o.out).size()));
  std::set<std::string> seen;
  for (const auto& line : lines(o.out)) {
    Result result;
    ASSERT_TRUE(readJSON(line, result)) << line;
    EXPECT_TRUE(seen.insert(result.IP).second) << result.IP;
  }
  const auto kept = lines(slurp(left));
  EXPECT_FALSE(kept.empty());
  for (const auto& ip : kept) EXPECT_TRUE(seen.insert(ip).second) << ip;
  EXPECT_EQ(seen, std::set<std::string>(ips.begin(), ips.end()));
}

TEST(BulkRun, UsageSettingsStrictAndAServiceThatIsDown) {
  testsupport::tempDir dir;
  const std::string file = dir.write("a.txt", "8.8.8.8\nnope\n1.1.1.1\n");
  const std::string pipe = (dir.path() / "pipe").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  // Port 1 on loopback: nothing listens there.
  runner down{"http://127.0.0.1:1", ""};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--parallel", "x"}, 2, "orvale-bulk: --parallel 的值必须是"},
      {{"-u", "ftp://x", file}, 2, "orvale-bulk: API 地址必须以 http:// 或 https:// 开头"},
      {{(dir.path() / "missing").string()}, 2, "orvale-bulk: 读取输入失败: open "},
      {{"--remaining", (dir.path() / "no" / "such").string(), file},
       2,
       "orvale-bulk: 无法写入 --remaining 文件: open "},
      {{"--retry-for", "0", file}, 1, "orvale-bulk: 请求 API 失败: "},
      // Renamed over, a pipe (or a device such as /dev/null) would become a plain file.
      {{"--remaining", pipe, file}, 2, "orvale-bulk: --remaining " + pipe + " 不是普通文件"},
      {{"--remaining", dir.path().string(), file},
       2,
       "orvale-bulk: --remaining " + dir.path().string() + " 不是普通文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const outcome o = down(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.err.starts_with(c.err) || o.err.find("\n" + c.err) != std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(std::filesystem::is_fifo(pipe));
  const outcome noKey = [&] {
    runner r = down;
    r.env.emplace("ORVALE_API_KEY", " ");
    return r({file});
  }();
  EXPECT_EQ(noKey.status, 2);
  EXPECT_TRUE(noKey.err.starts_with("orvale-bulk: 未配置 API 密钥")) << noKey.err;

  realService service;
  runner r{service.url()};
  const outcome strict = r({"--strict", "-f", "csv", "--fields", "ip", file});
  EXPECT_EQ(strict.status, 2);
  EXPECT_NE(strict.err.find(file + ":2: 不是 IP 地址: \"nope\"\n"), std::string::npos)
      << strict.err;
  EXPECT_EQ(strict.err.find("已跳过"), std::string::npos) << strict.err;  // it was not skipped
  EXPECT_NE(strict.err.find("遇到不是 IP 地址的行，已停止查询（--strict）"), std::string::npos)
      << strict.err;
  EXPECT_EQ(strict.out, "ip\n8.8.8.8\n");  // what was answered before the line is kept
}

// Statuses and messages a script can go by: input with nothing to ask is a failure that says
// why, an empty list (or one of comments) is done, and a key the service refuses is not
// something --remaining would help with.
TEST(BulkRun, NothingToAskIsAFailureThatSaysWhy) {
  realService service;
  testsupport::tempDir dir;
  const std::string utf16(
      "\xFF\xFE"
      "8\0.\0"
      "8\0.\0"
      "8\0.\0"
      "8\0\n\0",
      18);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> args;
    int status;
    std::string err;  // "" for none
  } cases[] = {
      {"UTF-16", utf16, {}, 1, ": 是 UTF-16 编码的文本，请先转换为 UTF-8"},
      {"no text", std::string("8.8.8.8\0", 8), {}, 1, ": 不是文本（含有 NUL 字节"},
      {"CSV without --extract",
       "ip,country\n8.8.8.8,US\n",
       {},
       1,
       "输入中没有 IP 地址：每行应是一个地址（要从日志、CSV 等文本中提取地址，请加 --extract）"},
      {"a log without addresses",
       "GET /index.html 200\nGET /a 404\n",
       {"--extract"},
       1,
       "输入中没有找到要查询的 IP 地址"},
      {"IPv4 only, and none",
       "2001:4860::8888\n",
       {"--extract", "-4"},
       1,
       "输入中没有找到要查询的 IP 地址"},
      {"empty", "", {}, 0, ""},
      {"comments only", "# done\n\n", {}, 0, ""},
  };
  runner r{service.url()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.push_back(dir.write("in.txt", c.text));
    const outcome o = r(args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (!c.err.empty()) {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
    EXPECT_EQ(o.out, "");
  }
  runner wrongKey{service.url(), "8.8.8.8\n"};
  wrongKey.env["ORVALE_API_KEY"] = "not-the-key";
  const outcome refused = wrongKey({});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("还有 1 个地址未查询"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("--remaining"), std::string::npos) << refused.err;
}

// --summary counts every input line once (repeats too) in each dimension, the largest first and
// the rest in one row, in place of the result lines: JSON when not on a terminal, CSV rows, or
// a table on one.
TEST(BulkRun, ASummaryCountsEveryLineByEachDimension) {
  realService service;
  runner r{service.url(), "8.8.8.8\n8.8.4.4\n1.1.1.1\n8.8.8.8\n223.5.5.5\n192.168.1.1\n"};
  const outcome json = r({"--summary", "--top", "1"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"total\":6,\"country\":[{\"key\":\"")) << json.out;
  EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1);
  // Four dimensions of at most two rows (the largest and the rest), counts adding up to six.
  const std::regex count("\"count\":([0-9]+)");
  int rows = 0, counted = 0;
  for (auto it = std::sregex_iterator(json.out.begin(), json.out.end(), count);
       it != std::sregex_iterator(); ++it) {
    ++rows;
    counted += std::stoi((*it)[1]);
  }
  EXPECT_LE(rows, 8);
  EXPECT_EQ(counted, 4 * 6);
  EXPECT_NE(json.out.find("{\"key\":\"AS15169 GOOGLE\",\"count\":3,"), std::string::npos)
      << json.out;
  EXPECT_NE(json.err.find("已汇总 6 条结果（5 个不同的地址）"), std::string::npos) << json.err;

  const outcome csv = r({"--summary", "-f", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_TRUE(csv.out.starts_with("dimension,key,count,share\ncountry,")) << csv.out;
  EXPECT_NE(csv.out.find("\nasn,AS15169 GOOGLE,3,0.5000\n"), std::string::npos) << csv.out;

  runner onTerminal = r;
  onTerminal.terminal = true;
  const outcome table = onTerminal({"--summary", "-q"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("国家/地区")) << table.out;
  EXPECT_NE(table.out.find("\nAS 号 "), std::string::npos) << table.out;

  const outcome both = r({"--summary", "--fields", "ip"});
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--fields 不能与 --summary 同时使用"), std::string::npos) << both.err;
}

// A scripted service on a raw loopback server: answers each batch with a result per address,
// holding every third answer back a little so later batches overtake it, unless `fault` gives
// the answer's bytes for that call ("" drops the connection halfway through an answer).
struct scripted {
  std::atomic<int> calls{0};
  std::function<std::optional<std::string>(int call)> fault;
  std::string members;  // more in every result, after "location"

  static std::string http(int status, const std::string& body, const std::string& fields = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
           fields + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string answer(const testsupport::receivedRequest& r) {
    const int call = calls++;
    if (fault) {
      if (auto f = fault(call)) return *f;
    }
    batchRequest sent;
    if (!readJSON(r.body, sent)) return http(400, "bad body");
    std::string body = R"({"results":[)";
    for (std::size_t i = 0; i < sent.IPs.size(); ++i) {
      body += (i > 0 ? "," : "") + std::string(R"({"ip":")") + sent.IPs[i] +
              R"(","found":true,"location":"某地")" + members + "}";
    }
    if (call % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return http(200, body + R"(],"quota":)" + testsupport::kQuotaJSON + "}");
  }

  std::unique_ptr<testsupport::httpServer> serve() {
    return testsupport::httpServer::raw([this](testsupport::rawConnection& c, int) {
      while (auto request = c.readRequest()) {
        const std::string bytes = answer(*request);
        if (bytes.empty()) {
          c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"results\":[");
          c.close(true);
          return;
        }
        if (!c.write(bytes)) return;
      }
    });
  }
};

// Over http each worker has its own connection; over https they share connections, here
// HTTP/1.1 ones (the front offers nothing else by ALPN), so several are opened after all.
TEST(BulkRun, WaitsOutA429RetriesA503AndADropAndKeepsInputOrder) {
  auto ca = testsupport::throwawayCA::create();
  ASSERT_NE(ca, nullptr);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https, HTTP/1.1 only" : "http");
    scripted s;
    s.fault = [](int call) -> std::optional<std::string> {
      if (call == 1) {
        return scripted::http(429, R"({"error":{"code":"rate_limited","message":"请求过于频繁"}})",
                              "Retry-After: 1\r\n");
      }
      if (call == 4) return scripted::http(503, "busy", "Retry-After: 0\r\n");
      if (call == 6) return "";
      return std::nullopt;
    };
    auto server = s.serve();
    auto front = tls ? testsupport::tlsFront::start(*ca, server->port()) : nullptr;
    ASSERT_TRUE(!tls || front != nullptr);
    const std::vector<std::string> ips = addresses(1000);
    runner r{tls ? front->url("") : server->url(""), joined(ips)};
    r.env["SSL_CERT_FILE"] = ca->caFile();
    const auto started = std::chrono::steady_clock::now();
    const outcome o = r({"-f", "csv", "--fields", "ip", "-p", "4"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(o.out, "ip\n" + joined(ips));
    EXPECT_EQ(s.calls.load(), 13);  // ten batches and three sent again
    // Each wait is a line of its own on standard error, which is no terminal here (a failure
    // during a wait already under way joins it).
    EXPECT_NE(o.err.find("orvale-bulk: 服务限速，等待 1秒后继续\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("orvale-bulk: 服务暂时不可用（"), std::string::npos) << o.err;
  }
}

// Another service may send the names orvale-server adds with values of its own kinds: each such
// member is left empty, whether the fields ask for it or not, and the rest of the answer holds.
TEST(BulkRun, AServiceMemberOfAnotherKindIsLeftEmptyAndTheBatchKept) {
  scripted s;
  s.members = R"(,"asn":"AS1","as_name":"One","country_code":"US","latitude":"1.5",)"
              R"("longitude":2.25,"network":24)";
  auto server = s.serve();
  const std::vector<std::string> ips = addresses(150);
  runner r{server->url(""), joined(ips)};
  const outcome plain = r({"-f", "csv", "--fields", "ip,location"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(lines(plain.out).size(), 151u);
  EXPECT_EQ(lines(plain.out)[1], ips[0] + ",某地");
  const outcome asked =
      r({"-f", "csv", "--fields", "ip,asn,as_name,country_code,latitude,longitude,network"});
  ASSERT_EQ(asked.status, 0) << asked.err;
  EXPECT_EQ(lines(asked.out)[0], "ip,asn,as_name,country_code,latitude,longitude,network");
  EXPECT_EQ(lines(asked.out)[150], ips[149] + ",,One,US,,2.25,");
  const outcome jsonl = r({"-f", "jsonl"});
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  EXPECT_EQ(lines(jsonl.out).size(), 150u);
}

// A service that takes 6 requests a second (a fixed window opened by the first request after
// the last one ended, as orvale-server's minute) and says so in its rate fields: paced by them,
// a run of ten requests waits for the second window instead of being refused.
TEST(BulkRun, ThePaceOfTheRateFieldsKeepsARunClearOf429s) {
  constexpr int kPerSecond = 6;
  std::mutex mutex;
  std::chrono::steady_clock::time_point windowStart{};
  int inWindow = 0;
  std::atomic<int> refused{0}, answered{0};
  auto server = testsupport::httpServer::raw([&](testsupport::rawConnection& c, int) {
    while (auto request = c.readRequest()) {
      int left = 0;
      {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        if (now - windowStart >= std::chrono::seconds(1)) {
          windowStart = now;
          inWindow = 0;
        }
        left = kPerSecond - inWindow;
        if (left > 0) ++inWindow;
      }
      const std::string fields =
          "RateLimit-Policy: \"second\";q=" + std::to_string(kPerSecond) +
          ";w=1\r\nRateLimit: \"second\";r=" + std::to_string(std::max(left - 1, 0)) + ";t=1\r\n";
      std::string bytes;
      if (left == 0) {
        ++refused;
        bytes = scripted::http(429, R"({"error":{"code":"rate_limited","message":"太快"}})",
                               fields + "Retry-After: 1\r\n");
      } else {
        ++answered;
        batchRequest sent;
        (void)readJSON(request->body, sent);
        std::string body = R"({"results":[)";
        for (std::size_t i = 0; i < sent.IPs.size(); ++i) {
          body +=
              (i > 0 ? "," : "") + std::string(R"({"ip":")") + sent.IPs[i] + R"(","found":true})";
        }
        bytes = scripted::http(200, body + R"(],"quota":)" + testsupport::kQuotaJSON + "}", fields);
      }
      if (!c.write(bytes)) return;
    }
  });
  const std::vector<std::string> ips = addresses(1000);
  runner r{server->url(""), joined(ips)};
  const outcome o = r({"-f", "csv", "--fields", "ip", "-p", "4"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "ip\n" + joined(ips));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(answered.load(), 10);
  EXPECT_NE(o.err.find("orvale-bulk: 服务限速，等待 "), std::string::npos) << o.err;
}

// A field of one of the service's JSON log lines, as text ("" when absent).
std::string logField(std::string_view line, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  std::size_t at = line.find(key);
  if (at == std::string_view::npos) return "";
  at += key.size();
  if (line.substr(at).starts_with('"'))
    return std::string(line.substr(at + 1, line.find('"', at + 1) - at - 1));
  return std::string(line.substr(at, line.find_first_of(",}", at) - at));
}

// Over https the workers share connections: one, as HTTP/2 streams, where the service offers
// HTTP/2; where ALPN gives HTTP/1.1 (a front before the plain service), a few, kept between
// requests. The service's log names the peer (one address and port per connection) and the
// protocol of every request.
TEST(BulkRun, OverHTTPSTheWorkersShareOneHTTP2ConnectionOrAFewHTTP1Ones) {
  auto ca = testsupport::throwawayCA::create();
  ASSERT_NE(ca, nullptr);
  for (const bool h2 : {true, false}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    // An allowance smaller than the input, so that refusals travel the shared connections too.
    std::vector<std::string> extra = {"--daily-limit", "1450"};
    if (h2) extra.insert(extra.end(), {"--tls-cert", ca->certFile(), "--tls-key", ca->keyFile()});
    realService service(extra);
    auto front = h2 ? nullptr : testsupport::tlsFront::start(*ca, service.port());
    ASSERT_TRUE(h2 || front != nullptr);
    const std::vector<std::string> ips = addresses(2000);
    runner r{h2 ? service.url("https") : front->url(""), joined(ips)};
    r.env["SSL_CERT_FILE"] = ca->caFile();
    const outcome o = r({"-f", "csv", "--fields", "ip", "-p", "4"});
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("(quota_exceeded)"), std::string::npos) << o.err;

    const std::string log = service.stop();
    std::set<std::string> peers, protocols;
    long charged = 0;
    int refused = 0;
    for (const auto& line : lines(log)) {
      if (logField(line, "event") != "request") continue;
      peers.insert(logField(line, "peer"));
      protocols.insert(logField(line, "protocol"));
      if (logField(line, "status") == "200") charged += std::stol(logField(line, "addresses"));
      if (logField(line, "status") == "429") ++refused;
    }
    if (h2) {
      EXPECT_EQ(peers.size(), 1u) << "one connection for every request:\n" << log;
    } else {
      EXPECT_GT(peers.size(), 1u) << "requests queued behind one connection:\n" << log;
      EXPECT_LE(peers.size(), 4u) << "connections not kept between requests:\n" << log;
    }
    EXPECT_EQ(protocols, std::set<std::string>{h2 ? "HTTP/2" : "HTTP/1.1"});
    EXPECT_GT(refused, 0);
    // The whole allowance was used, though four workers raced for its last addresses; every
    // address charged was written, in input order, and nothing else.
    EXPECT_EQ(charged, 1450);
    const auto out = lines(o.out);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(charged) + 1);
    std::size_t at = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
      while (at < ips.size() && ips[at] != out[i]) ++at;
      ASSERT_LT(at, ips.size()) << "out of order or never asked: " << out[i];
    }
  }
}

TEST(BulkRun, GivesUpOnAServiceThatStaysUnavailable) {
  scripted s;
  s.fault = [](int) { return scripted::http(503, "down for maintenance"); };
  auto server = s.serve();
  runner r{server->url(""), joined(addresses(150))};
  const auto started = std::chrono::steady_clock::now();
  const outcome o = r({"-p", "1", "--retry-for", "300ms"});
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("API 返回 HTTP 503: down for maintenance"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("还有 150 个地址未查询"), std::string::npos) << o.err;
  // The first batch is tried until the time is up, with a line for each wait; the second,
  // queued behind it, is never sent.
  const std::string wait =
      "orvale-bulk: 服务暂时不可用（API 返回 HTTP 503: down for maintenance），";
  std::size_t waits = 0;
  for (const auto& line : lines(o.err)) waits += line.starts_with(wait) ? 1 : 0;
  EXPECT_GE(s.calls.load(), 3);
  EXPECT_EQ(waits, static_cast<std::size_t>(s.calls.load() - 1)) << o.err;
  EXPECT_NE(o.err.find("最多等待 300毫秒）"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace orvale::cli::bulk
