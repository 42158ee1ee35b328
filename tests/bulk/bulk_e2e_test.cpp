// The built orvale-bulk as a user runs it, against the real service: a file to a pipe, to a
// pipe closed early, to a full disk, and a service that is not there.
#include <gtest/gtest.h>

#include <map>

#include "bulk/service.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace orvale::cli::bulk {
namespace {

using testsupport::stdoutTarget;

testsupport::processResult runBulk(const std::string& url, const std::vector<std::string>& args,
                                   stdoutTarget target) {
  const std::map<std::string, std::string> env = {
      {"ORVALE_URL", url}, {"ORVALE_API_KEY", realService::key}, {"HOME", "/nonexistent"}};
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
  EXPECT_NE(full.err.find("还有 3,000 个地址未查询，已写入 "), std::string::npos) << full.err;

  const auto down = runBulk("http://127.0.0.1:1", {file}, stdoutTarget::pipe);
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_TRUE(down.err.starts_with("orvale-bulk: 请求 API 失败: ")) << down.err;
}

}  // namespace
}  // namespace orvale::cli::bulk
