// The built client as a user runs it, against real servers on loopback: a lookup and a batch,
// gzip, redirects with credentials, an http proxy and SOCKS5, TLS with a CA given in
// SSL_CERT_FILE, HTTP/2, and the configuration file in the user's folder. The report reaches a
// pipe.
//
// The client is the program under test (support/process.h): this build's orvale, or the Windows
// build under Wine when ORVALE_TEST_CLIENT says so (scripts/ci-windows.sh).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/http_server.h"
#include "support/process.h"
#include "support/proxies.h"
#include "support/tempdir.h"
#include "support/tls.h"
#include "wire/records.h"

namespace orvale::cli {
namespace {

using testsupport::httpServer;
using testsupport::processResult;
using testsupport::receivedRequest;
using testsupport::scriptedResponse;
using testsupport::stdoutTarget;

using testsupport::reply;
const char* const kQuota = testsupport::kQuotaJSON;
const char* kKey = "k-\xe5\xaf\x86";  // the key need not be ASCII

std::string resultJSON(const std::string& ip, const std::string& location) {
  return R"({"ip":")" + ip + R"(","found":true,"location":")" + location + R"(","isp":"示例网络"})";
}

// A GET gets one result, a POST one per address sent, located at `location`.
scriptedResponse lookupAnswer(const receivedRequest& r, const std::string& location) {
  if (r.method == "GET") {
    const std::string ip = r.target.substr(r.target.find("ip=") + 3);
    return reply(200,
                 resultJSON(ip, location).insert(1, std::string(R"("quota":)") + kQuota + ","));
  }
  batchRequest sent;
  if (!readJSON(r.body, sent)) return reply(400, "bad body");
  std::string body = R"({"results":[)";
  for (std::size_t i = 0; i < sent.IPs.size(); ++i) {
    if (i > 0) body += ",";
    body += resultJSON(sent.IPs[i], location);
  }
  return reply(200, body + R"(],"quota":)" + kQuota + "}");
}

scriptedResponse service(const receivedRequest& r) { return lookupAnswer(r, "示例省示例市"); }

processResult runOrvale(const std::vector<std::string>& args,
                        std::map<std::string, std::string> env) {
  return testsupport::runClient(ORVALE_BINARY, args, std::move(env), stdoutTarget::pipe);
}

std::map<std::string, std::string> envFor(const std::string& url) {
  return {{"ORVALE_URL", url}, {"ORVALE_API_KEY", kKey}};
}

const char* kQuotaLine =
    "每日额度 10,000，已用 2,500，剩余 7,500；速率 60 次/分；额度重置于 2025-01-01 00:00\n";

TEST(ClientE2E, LooksUpOneAddressAndBatchesAndWritesUTF8) {
  httpServer server(service);
  const auto one = runOrvale({"192.0.2.1"}, envFor(server.url("")));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.err, "");
  EXPECT_EQ(one.out, std::string("192.0.2.1  示例省示例市 · 示例网络\n\n") + kQuotaLine);
  ASSERT_EQ(server.requests().size(), 1u);
  const receivedRequest get = server.requests()[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/api/v1/lookup?ip=192.0.2.1");
  EXPECT_EQ(get.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(get.header("Accept"), "application/json");
  EXPECT_TRUE(get.header("User-Agent").value_or("").starts_with("orvale/"));

  // Non-ASCII arguments reach the program intact (on Windows: through the wide command line).
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("192.0.2." + std::to_string(i));
  many.push_back("\xe5\x9c\xb0\xe5\x9d\x80");  // 地址
  many.insert(many.begin(), "--json");
  const auto batch = runOrvale(many, envFor(server.url("")));
  ASSERT_EQ(batch.status, 0) << batch.err;
  batchResponse report;
  ASSERT_TRUE(readJSON(batch.out, report)) << batch.out;
  ASSERT_EQ(report.Results.size(), 151u);
  EXPECT_EQ(report.Results[150].IP, "\xe5\x9c\xb0\xe5\x9d\x80");
  EXPECT_EQ(report.Results[0].Location, "示例省示例市");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  batchRequest second;
  ASSERT_TRUE(readJSON(requests[2].body, second));
  EXPECT_EQ(second.IPs.size(), 51u);
  EXPECT_EQ(second.IPs.back(), "\xe5\x9c\xb0\xe5\x9d\x80");

  // The program's own Chinese texts, on standard error.
  const auto bare = runOrvale({}, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.err.starts_with("用法：\n")) << bare.err;
}

TEST(ClientE2E, DecodesGzipAndFollowsRedirectsWithTheKeyOnlyWhereItBelongs) {
  httpServer other([](const receivedRequest& r) { return lookupAnswer(r, "别处"); });
  httpServer server([&other](const receivedRequest& r) {
    if (r.target.starts_with("/moved")) {
      return reply(307, "", {{"Location", "/api/v1/lookup?ip=192.0.2.7"}});
    }
    if (r.target.starts_with("/away")) {
      // Another host name: the key must not follow.
      return reply(302, "", {{"Location", other.url("/api/v1/lookup?ip=192.0.2.8", "localhost")}});
    }
    scriptedResponse gz = service(r);
    gz.body = testsupport::gzipCompress(gz.body);
    gz.headers.push_back({"Content-Encoding", "gzip"});
    return gz;
  });

  const auto gz = runOrvale({"192.0.2.1"}, envFor(server.url("")));
  ASSERT_EQ(gz.status, 0) << gz.err;
  EXPECT_EQ(gz.out, std::string("192.0.2.1  示例省示例市 · 示例网络\n\n") + kQuotaLine);
  EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip");

  const auto same = runOrvale({"192.0.2.1"}, envFor(server.url("/moved")));
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(same.out.starts_with("192.0.2.7  示例省示例市")) << same.out;
  EXPECT_EQ(server.requests().back().header("Authorization"), std::string("Bearer ") + kKey);

  const auto away = runOrvale({"192.0.2.1"}, envFor(server.url("/away")));
  ASSERT_EQ(away.status, 0) << away.err;
  EXPECT_TRUE(away.out.starts_with("192.0.2.8  别处")) << away.out;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt);
}

// Proxies connect onward from this address, so the target can tell a proxied request from a
// direct one by the peer address alone.
constexpr const char* kProxyOutgoing = "127.0.0.2";

TEST(ClientE2E, GoesThroughAnHttpProxyAndSocks5) {
  const auto name = testsupport::findLoopbackName();
  if (!name) GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
  // Each answer locates the address at the peer the request came from.
  auto target = httpServer::raw(
      [](testsupport::rawConnection& conn, int) {
        const std::string peer = testsupport::peerAddress(conn.fd());
        while (const auto request = conn.readRequest()) {
          const std::string body = lookupAnswer(*request, peer).body;
          if (!conn.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body)) {
            return;
          }
        }
      },
      name->address);
  testsupport::tinyproxyServer http({"alice", "s3cr.t", kProxyOutgoing});
  testsupport::microsocksServer socks({"bob", "p@ss:w/rd", kProxyOutgoing});
  ASSERT_TRUE(http.ok()) << http.error();
  ASSERT_TRUE(socks.ok()) << socks.error();
  const auto withUser = [](const std::string& url, const std::string& userinfo) {
    const auto at = url.find("://") + 3;
    return url.substr(0, at) + userinfo + "@" + url.substr(at);
  };
  const std::string url = "http://" + name->name + ":" + std::to_string(target->port());
  struct Case {
    const char* name;
    std::string proxy;
    std::string wantPeer;
  };
  const Case cases[] = {
      {"direct", "", name->address},
      {"http proxy with Basic credentials", withUser(http.url(), "alice:s3cr%2Et"), kProxyOutgoing},
      {"socks5 with user and password", withUser(socks.url(), "bob:p%40ss%3Aw%2Frd"),
       kProxyOutgoing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = envFor(url);
    if (!c.proxy.empty()) env["HTTP_PROXY"] = c.proxy;
    const auto r = runOrvale({"192.0.2.1"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("192.0.2.1  " + c.wantPeer + " · ")) << r.out;
  }
}

TEST(ClientE2E, VerifiesTLSAgainstTheCAInSSLCertFile) {
  auto ca = testsupport::throwawayCA::create();
  auto stranger = testsupport::throwawayCA::create();
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(stranger, nullptr);
  httpServer plain(service);
  auto front = testsupport::tlsFront::start(*ca, plain.port());
  ASSERT_NE(front, nullptr);

  auto env = envFor(front->url(""));
  env["SSL_CERT_FILE"] = testsupport::clientPath(ca->caFile());
  const auto ok = runOrvale({"192.0.2.1"}, env);
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("192.0.2.1  示例省示例市 · 示例网络\n")) << ok.out;
  EXPECT_EQ(plain.requests().at(0).header("Authorization"), std::string("Bearer ") + kKey);

  env["SSL_CERT_FILE"] = testsupport::clientPath(stranger->caFile());
  const auto refused = runOrvale({"192.0.2.1"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("orvale: 请求 API 失败: ")) << refused.err;
  EXPECT_EQ(plain.requests().size(), 1u);
}

// nghttpd speaks only h2: an answer at all means HTTP/2 was chosen by ALPN. libcurl's Schannel
// code offers no ALPN when it finds itself under Wine, so there only a real Windows can show it.
TEST(ClientE2E, SpeaksHTTP2WhenTheServerChoosesIt) {
  if (testsupport::clientIsWindows()) GTEST_SKIP() << "libcurl offers no ALPN under Wine";
  auto ca = testsupport::throwawayCA::create();
  ASSERT_NE(ca, nullptr);
  receivedRequest get;
  get.method = "GET";
  get.target = "/api/v1/lookup?ip=192.0.2.9";
  auto h2 = testsupport::nghttpdServer::start(*ca, {{"api/v1/lookup", service(get).body}});
  ASSERT_NE(h2, nullptr) << "nghttpd did not start";
  auto env = envFor(h2->url(""));
  env["SSL_CERT_FILE"] = testsupport::clientPath(ca->caFile());
  const auto r = runOrvale({"192.0.2.9"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("192.0.2.9  示例省示例市 · 示例网络\n")) << r.out;
}

TEST(ClientE2E, ReadsTheConfigurationFileInTheUsersFolder) {
  httpServer server(service);
  testsupport::tempDir dir;
  // The user's folder: $XDG_CONFIG_HOME here, %AppData% on Windows, which Wine sets from its own
  // profile (so the file goes there, and only for this test).
  const std::string wineAppData = testsupport::clientAppData();
  const std::string home = wineAppData.empty() ? dir.path().string() : wineAppData;
  struct removeAtEnd {
    std::string file;
    ~removeAtEnd() { std::remove(file.c_str()); }
  } config{home + "/orvale/config.json"};
  std::filesystem::create_directories(home + "/orvale");
  const auto write = [&](const std::string& content) {
    std::ofstream(config.file, std::ios::binary | std::ios::trunc) << content;
  };
  write(R"({"url": ")" + server.url("") + R"(", "api_key": "from-file", "timeout": "5s"})");
  const std::map<std::string, std::string> env{
      {"AppData", testsupport::clientPath(dir.path().string())},
      {"XDG_CONFIG_HOME", dir.path().string()}};
  const auto r = runOrvale({"192.0.2.1"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("192.0.2.1  示例省示例市")) << r.out;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer from-file");

  // The message names the file by the platform's path rules.
  write(R"({"timeout": 10})");
  const auto bad = runOrvale({"192.0.2.1"}, env);
  EXPECT_EQ(bad.status, 2);
  const std::string suffix = testsupport::clientIsWindows() ? "\\orvale\\config.json 失败: "
                                                            : "/orvale/config.json 失败: ";
  EXPECT_TRUE(bad.err.starts_with("orvale: 解析配置文件 ")) << bad.err;
  EXPECT_NE(bad.err.find(suffix), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace orvale::cli
