// The real client against the real server: both programs as child processes, talking over
// loopback exactly as a user would run them.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "wire/records.h"

namespace orvale::server::testsupport {
namespace {

constexpr const char* kKey = "client-test-key";

// An orvale-server on a free loopback port, stopped with SIGTERM at the end.
class ServerUnderTest {
 public:
  explicit ServerUnderTest(std::vector<std::string> extraArgs = {}, std::string scheme = "http",
                           std::vector<std::string> clientEnv = {})
      : scheme_(std::move(scheme)), clientEnv_(std::move(clientEnv)) {
    // No load balancer watches a test's server: it stops without the grace.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0",   "--state",
                                     "memory",   "--drain-grace", "0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    spawn(server_, ORVALE_SERVER_BINARY, args, {std::string("ORVALE_SERVER_KEYS=") + kKey});
    port_ = listeningPort(server_);
  }
  ~ServerUnderTest() {
    if (server_.pid > 0) kill(server_.pid, SIGTERM);
    EXPECT_EQ(waitExit(server_), 0) << server_.errText;
  }
  int port() const { return port_; }

  // Runs orvale with `args`; gives its exit status, standard output and standard error.
  int client(const std::vector<std::string>& args, std::string& out, std::string& err,
             const std::string& key = kKey) {
    child c;
    std::vector<std::string> env = {
        "ORVALE_URL=" + scheme_ + "://127.0.0.1:" + std::to_string(port_), "ORVALE_API_KEY=" + key,
        "HOME=" + ::testing::TempDir()};
    env.insert(env.end(), clientEnv_.begin(), clientEnv_.end());
    spawn(c, ORVALE_BINARY, args, env);
    out = readAll(c.out);
    const int status = waitExit(c);
    err = c.errText;
    return status;
  }

  child& process() { return server_; }

 private:
  std::string scheme_;
  std::vector<std::string> clientEnv_;
  child server_;
  int port_ = -1;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(ClientAgainstServer, LooksUpManyAddressesInBatchesInOrder) {
  ServerUnderTest server;
  ASSERT_GT(server.port(), 0);
  // 250 addresses: the client sends batches of 100, 100 and 50.
  std::vector<std::string> ips = {"8.8.8.8", "192.168.1.1", "2001:4860:4860::8888", "4000::1"};
  for (int i = 0; ips.size() < 250; ++i) {
    ips.push_back(std::to_string(i % 200 + 2) + "." + std::to_string(i) + ".1.1");
  }
  std::string out, err;
  ASSERT_EQ(server.client(ips, out, err), 0) << err;
  const auto got = lines(out);
  ASSERT_EQ(got.size(), ips.size() + 2) << out;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    EXPECT_EQ(got[i].rfind(ips[i] + "  ", 0), 0u) << got[i];
  }
  EXPECT_EQ(got[0], "8.8.8.8  美国 · GOOGLE");
  EXPECT_EQ(got[1], "192.168.1.1  私有地址");
  EXPECT_EQ(got[2], "2001:4860:4860::8888  美国 · GOOGLE");
  EXPECT_EQ(got[ips.size()], "");
  EXPECT_NE(got.back().find("已用 250"), std::string::npos) << got.back();
}

TEST(ClientAgainstServer, JSONReportCarriesTheServersRecord) {
  ServerUnderTest server;
  ASSERT_GT(server.port(), 0);
  std::string out, err;
  ASSERT_EQ(server.client({"-j", "1.1.1.1"}, out, err), 0) << err;
  cli::singleResponse r;
  ASSERT_TRUE(cli::readJSON(out, r)) << out;
  EXPECT_EQ(r.result.Country, "澳大利亚");
  EXPECT_TRUE(r.result.Found);
  EXPECT_EQ(r.quota.Used, 1);
}

TEST(ClientAgainstServer, ShowsTheServersErrorsWithCodeAndRequestID) {
  ServerUnderTest server({"--daily-limit", "2"});
  ASSERT_GT(server.port(), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string key;
    const char* message;
  };
  const Case cases[] = {
      {"unknown key", {"8.8.8.8"}, "wrong-key", "API 密钥无效 (unauthorized)"},
      {"over the allowance", {"8.8.8.8", "1.1.1.1", "9.9.9.9"}, kKey, "(quota_exceeded)"},
      {"not an address", {"example.com"}, kKey, "不是有效的 IP 地址: \"example.com\" (invalid_ip)"},
      {"a bad one in a batch",
       {"8.8.8.8", "8.8.8.888", "1.1.1.1"},
       kKey,
       "第 2 个地址不是有效的 IP 地址: \"8.8.8.888\" (invalid_ip)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_EQ(server.client(c.args, out, err, c.key), 1);
    EXPECT_EQ(err.rfind("orvale: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("，request_id=[0-9a-f]{16}\n$"))) << err;
  }
}

TEST(ClientAgainstServer, BatchesOverHTTP2WithTLSAndGzip) {
  // A throw-away certificate for 127.0.0.1, which the client trusts through SSL_CERT_FILE.
  const tempFile cert("orvale-h2-cert.pem"), key("orvale-h2-key.pem");
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
      " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
      " -keyout " +
      key.path + " -out " + cert.path + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::string log;
  {
    ServerUnderTest server({"--tls-cert", cert.path, "--tls-key", key.path}, "https",
                           {"SSL_CERT_FILE=" + cert.path});
    ASSERT_GT(server.port(), 0) << server.process().errText;
    std::vector<std::string> ips;
    for (int i = 0; i < 150; ++i) ips.push_back("8.8." + std::to_string(i) + ".8");
    std::string out, err;
    ASSERT_EQ(server.client(ips, out, err), 0) << err;
    const auto got = lines(out);
    ASSERT_EQ(got.size(), ips.size() + 2) << out;
    EXPECT_EQ(got[0], "8.8.0.8  美国 · LEVEL3");
    EXPECT_NE(got.back().find("已用 150"), std::string::npos) << got.back();
    readUntil(server.process().err, server.process().errText, "\"addresses\":50}");
    log = server.process().errText;
  }
  // Both batches went over HTTP/2, each answer gzip-compressed: a batch of 100 results is about
  // 30 KB of JSON and well under 8 KB packed.
  const std::regex batch(
      R"re("method":"POST","path":"/api/v1/lookup","status":200,"bytes":(\d+),.*"protocol":"HTTP/2".*"addresses":100)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, batch)) << log;
  EXPECT_LT(std::stoi(m[1]), 8000);
}

}  // namespace
}  // namespace orvale::server::testsupport
