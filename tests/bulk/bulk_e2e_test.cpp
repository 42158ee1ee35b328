// The built orvale-bulk as a user runs it, against the real service: a file to a pipe, to a
// pipe closed early, to a full disk, and a service that is not there; a file and standard input
// to JSON lines and CSV.
//
// The program under test can be another build of it: ORVALE_TEST_BULK holds a command (words
// separated by blanks, e.g. "/usr/bin/wine /src/build/windows/orvale-bulk.exe"); the variables
// named in ORVALE_TEST_CLIENT_ENV are passed through to it. Only the file-and-stdin test runs it
// (a Windows build under Wine has no /dev/full or closed pipes of its own to test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bulk/service.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "wire/records.h"

namespace orvale::cli::bulk {
namespace {

using testsupport::stdoutTarget;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each run with a cache folder of its own, so that no run answers from another's cache.
testsupport::processResult runBulk(const std::string& url, const std::vector<std::string>& args,
                                   stdoutTarget target) {
  const testsupport::tempDir cache;
  const std::map<std::string, std::string> env = {{"ORVALE_URL", url},
                                                  {"ORVALE_API_KEY", realService::key},
                                                  {"HOME", "/nonexistent"},
                                                  {"XDG_CACHE_HOME", cache.path().string()}};
  return testsupport::runBinary(ORVALE_BULK_BINARY, args, env, target);
}

TEST(BulkE2E, WritesToPipesFilesAndFullDisksAsAUserWouldSee) {
  realService service;
  testsupport::tempDir dir;
  const std::string file = dir.write("ips.txt", joined(addresses(3000)));

  const auto piped =
      runBulk(service.url(), {"-f", "csv", "--fields", "ip,found", file}, stdoutTarget::pipe);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.out.starts_with("ip,found\n11.1.1.7,")) << piped.out.substr(0, 100);
  EXPECT_EQ(std::count(piped.out.begin(), piped.out.end(), '\n'), 3001);
  // Standard error is no terminal: no progress line, only the summary and the quota line.
  EXPECT_EQ(piped.err.find('\r'), std::string::npos);
  EXPECT_TRUE(piped.err.starts_with("orvale-bulk: 已输出 3,000 条结果")) << piped.err;

  // A reader that went away ends the run quietly.
  const auto closed = runBulk(service.url(), {file}, stdoutTarget::closedPipe);
  EXPECT_EQ(closed.status, 0);
  EXPECT_EQ(closed.err, "");

  const auto full = runBulk(service.url(), {"--remaining", (dir.path() / "left").string(), file},
                            stdoutTarget::devFull);
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("orvale-bulk: 写入输出失败: write /dev/stdout: "), std::string::npos)
      << full.err;
  // Some were answered (and charged) before the first write failed: the message says how many.
  EXPECT_NE(full.err.find("还有 3,000 个地址没有输出结果（其中 "), std::string::npos) << full.err;
  EXPECT_NE(full.err.find(" 个已查询并计入额度，但结果没能写出），已写入 "), std::string::npos)
      << full.err;
  EXPECT_EQ(slurp((dir.path() / "left").string()), joined(addresses(3000)));

  const auto down = runBulk("http://127.0.0.1:1", {"--retry-for", "0", file}, stdoutTarget::pipe);
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("orvale-bulk: 请求 API 失败: ")) << down.err;
}

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string programPath(const std::filesystem::path& path);

// The program under test (ORVALE_TEST_BULK's command, or the build's) with `args`, standard
// input read from the file `input`, standard output to a pipe; a cache folder of its own.
testsupport::processResult runProgram(const std::string& url, const std::vector<std::string>& args,
                                      const std::string& input) {
  std::vector<std::string> command = words(std::getenv("ORVALE_TEST_BULK"));
  const testsupport::tempDir cache;
  std::map<std::string, std::string> env = {{"ORVALE_URL", url},
                                            {"ORVALE_API_KEY", realService::key},
                                            {"HOME", "/nonexistent"},
                                            {"XDG_CACHE_HOME", cache.path().string()},
                                            {"LocalAppData", programPath(cache.path())}};
  if (command.empty()) {
    command = {ORVALE_BULK_BINARY};
  } else {
    for (const auto& name : words(std::getenv("ORVALE_TEST_CLIENT_ENV"))) {
      if (const char* v = std::getenv(name.c_str())) env.emplace(name, v);
    }
  }
  command.insert(command.end(), args.begin(), args.end());
  // The shell only points standard input at the file and steps aside.
  command.insert(command.begin(), {"-c", "exec \"$@\" <\"$0\"", input});
  return testsupport::runBinary("/bin/sh", command, env, stdoutTarget::pipe);
}

// A path as the program under test names it: for a Windows build, on the drive Z: that Wine
// maps to the root.
std::string programPath(const std::filesystem::path& path) {
  const auto command = words(std::getenv("ORVALE_TEST_BULK"));
  std::string out = path.string();
  if (command.empty() || !command.back().ends_with(".exe")) return out;
  out = "Z:" + out;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(BulkE2E, ReadsAFileAndStandardInputIntoJSONLinesAndCSV) {
  realService service;
  testsupport::tempDir dir;
  std::vector<std::string> fromFile = addresses(250);
  fromFile.insert(fromFile.begin() + 3, "8.8.8.8");
  fromFile.push_back("8.8.8.8");  // a repeat keeps its line
  const std::string file =
      dir.write("ips.txt", "\xEF\xBB\xBF# first batch\r\n" + joined(fromFile) + "not-an-ip\r\n");
  const std::vector<std::string> fromStdin = {"192.168.1.1", "2001:4860:4860::8888", "1.1.1.1"};
  const std::string input = dir.write(
      "stdin.txt", "  192.168.1.1\r\n\n" + joined({fromStdin.begin() + 1, fromStdin.end()}));
  std::vector<std::string> all = fromFile;
  all.insert(all.end(), fromStdin.begin(), fromStdin.end());

  const auto jsonl = runProgram(service.url(), {"-p", "3", programPath(file), "-"}, input);
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  const auto got = splitLines(jsonl.out);
  ASSERT_EQ(got.size(), all.size()) << jsonl.out.substr(0, 300);
  for (std::size_t i = 0; i < all.size(); ++i) {
    Result r;
    ASSERT_TRUE(readJSON(got[i], r)) << i << ": " << got[i];
    ASSERT_EQ(r.IP, all[i]) << i;
    EXPECT_EQ(r.Reserved, all[i] == "192.168.1.1") << all[i];
  }
  EXPECT_EQ(got[3], got[251]);
  EXPECT_NE(jsonl.err.find(programPath(file) + ":" + std::to_string(fromFile.size() + 2) +
                           ": 不是 IP 地址，已跳过: \"not-an-ip\""),
            std::string::npos)
      << jsonl.err;
  EXPECT_NE(jsonl.err.find("已输出 " + std::to_string(all.size()) + " 条结果"), std::string::npos)
      << jsonl.err;

  // --remaining over an older file: every address answered, so it ends up empty.
  const std::string left = dir.write("left.txt", "203.0.113.1\n");
  const auto csv = runProgram(
      service.url(),
      {"-f", "csv", "--fields", "ip,reserved,category", "--remaining", programPath(left)}, input);
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.substr(0, csv.out.find("2001:")),
            "ip,reserved,category\n192.168.1.1,true,私有地址\n");
  EXPECT_EQ(splitLines(csv.out).size(), 4u) << csv.out;
  EXPECT_NE(csv.out.find("\n1.1.1.1,false,"), std::string::npos) << csv.out;
  EXPECT_EQ(std::filesystem::file_size(left), 0u);
}

TEST(BulkE2E, WritesTheServiceMembersOfCityDataWhenAskedFor) {
  testsupport::tempDir dir;
  const auto at = [&dir](const char* name) { return (dir.path() / name).string(); };
  const std::string write = "perl " ORVALE_SOURCE_DIR "/server/tests/fixtures/write-mmdb.pl " +
                            at("c.mmdb") + " " + at("a.mmdb") + " " + at("v4.mmdb") + " " +
                            at("v6.mmdb");
  ASSERT_EQ(std::system(write.c_str()), 0);
  realService service({"--mmdb", at("v4.mmdb"), "--mmdb", at("v6.mmdb"), "--drain-grace", "0"});
  const std::string input = dir.write("ips.txt", "223.5.5.5\n10.0.0.1\n2400:3200::1\n");
  const auto csv = runProgram(
      service.url(),
      {"-f", "csv", "--fields", "ip,province,country_code,asn,network,latitude,time_zone"}, input);
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out,
            "ip,province,country_code,asn,network,latitude,time_zone\n"
            "223.5.5.5,浙江省,CN,45102,223.5.5.0/24,30.2742,Asia/Shanghai\n"
            "10.0.0.1,,,,,,\n"
            "2400:3200::1,浙江省,CN,37963,2400:3200::/48,30.2742,\n");
  const auto jsonl = runProgram(service.url(), {"-f", "jsonl", "--fields", "ip,longitude"}, input);
  ASSERT_EQ(jsonl.status, 0) << jsonl.err;
  EXPECT_EQ(jsonl.out,
            "{\"ip\":\"223.5.5.5\",\"longitude\":120.155}\n"
            "{\"ip\":\"10.0.0.1\",\"longitude\":null}\n"
            "{\"ip\":\"2400:3200::1\",\"longitude\":120.155}\n");
}

}  // namespace
}  // namespace orvale::cli::bulk
