// The orvale-server program as a child process: start-up refusals, key sources, listening on
// IPv4, IPv6 and TLS, and a clean stop on SIGINT and SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"

namespace orvale::server::testsupport {
namespace {

using namespace std::chrono_literals;

void spawnServer(child& c, std::vector<std::string> args, const std::vector<std::string>& env) {
  // Counters in memory: the tests run side by side and must not share a state file.
  // No load balancer watches a test's server: it stops without the grace.
  args.insert(args.begin(), {"--state", "memory", "--drain-grace", "0"});
  spawn(c, ORVALE_SERVER_BINARY, args, env);
}

template <class Client>
int lookupStatus(Client& client, const std::string& key) {
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto res = client.Get("/api/v1/lookup?ip=8.8.8.8", {{"Authorization", "Bearer " + key}});
  return res ? res->status : -1;
}

TEST(ServerProcess, RefusesToStartWithoutAKey) {
  const tempFile commentsOnly("orvale-no-keys.txt", "# none yet\n\n   \n");
  const std::string folder = commentsOnly.path.substr(0, commentsOnly.path.rfind('/'));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;
    bool systemdCopy;
  };
  const std::string emptyFile = "密钥文件 " + commentsOnly.path + " 中没有任何密钥";
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0"}, {}, "没有配置任何 API 密钥：请用 --keys 指定密钥文件", false},
      // The file that was read is named, with how to add a key.
      {{"--listen", "127.0.0.1:0", "--keys", commentsOnly.path},
       {},
       emptyFile + "：每行写一个密钥",
       false},
      // A copy that systemd made at start (LoadCredential=): the message says a change to the
      // original needs a restart.
      {{"--listen", "127.0.0.1:0", "--keys", commentsOnly.path},
       {"CREDENTIALS_DIRECTORY=" + folder},
       emptyFile + "（这是 systemd",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    child ch;
    std::vector<std::string> env = c.env;
    env.push_back("ORVALE_SERVER_KEYS= , ");
    spawnServer(ch, c.args, env);
    ASSERT_GT(ch.pid, 0);
    EXPECT_EQ(waitExit(ch), 2);
    EXPECT_NE(ch.errText.find(c.want), std::string::npos) << ch.errText;
    EXPECT_EQ(ch.errText.find("systemctl restart") != std::string::npos, c.systemdCopy)
        << ch.errText;
  }
}

TEST(ServerProcess, CommandLineAndStartUpFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* inStderr;
  };
  const Case cases[] = {
      {{"--help"}, 0, "用法：orvale-server"},
      {{"--bogus"}, 2, "未知选项 --bogus"},
      {{"--rate-limit", "-5"}, 2, "非负整数"},
      {{"--keys", "/nonexistent/keys.txt"}, 2, "无法读取密钥文件"},
      {{"--db", "/nonexistent/location.db", "--listen", "127.0.0.1:0"}, 1, "无法打开位置数据库"},
      {{"--listen", "192.0.2.1:0"}, 1, "无法监听"},
      {{"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem", "--listen",
        "127.0.0.1:0"},
       1,
       "无法加载 TLS 证书"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    child p;
    spawnServer(p, c.args, {"ORVALE_SERVER_KEYS=k"});
    ASSERT_GT(p.pid, 0);
    EXPECT_EQ(waitExit(p), c.status);
    EXPECT_NE(p.errText.find(c.inStderr), std::string::npos) << p.errText;
  }

  child v;
  spawnServer(v, {"--version"}, {});
  const std::string out = readAll(v.out);
  EXPECT_EQ(waitExit(v), 0);
  EXPECT_EQ(out.rfind("orvale-server 0.1.0", 0), 0u) << out;
}

TEST(ServerProcess, TakesKeysFromFileAndEnvironmentAndStopsOnSignals) {
  const tempFile keys("orvale-keys.txt", "# team keys\nfile-key-1\n\n  file-key-2\n");
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    child c;
    spawnServer(c, {"--keys", keys.path, "--listen", "127.0.0.1:0"},
                {"ORVALE_SERVER_KEYS=env-key-1, env-key-2"});
    ASSERT_GT(c.pid, 0);
    const int port = listeningPort(c);
    ASSERT_GT(port, 0) << c.errText;
    EXPECT_NE(c.errText.find("4 个密钥"), std::string::npos) << c.errText;
    httplib::Client client("127.0.0.1", port);
    for (const char* key : {"file-key-1", "file-key-2", "env-key-1", "env-key-2"}) {
      EXPECT_EQ(lookupStatus(client, key), 200) << key;
    }
    EXPECT_EQ(lookupStatus(client, "file-key-3"), 401);
    kill(c.pid, sig);
    EXPECT_EQ(waitExit(c), 0) << c.errText;
    EXPECT_NE(c.errText.find("已停止"), std::string::npos) << c.errText;
    // The keys themselves never reach the log.
    EXPECT_EQ(c.errText.find("key-1"), std::string::npos) << c.errText;
  }
}

TEST(ServerProcess, ListensOnIPv6AndServesTLS) {
  child v6;
  spawnServer(v6, {"--listen", "[::1]:0"}, {"ORVALE_SERVER_KEYS=k"});
  const int port6 = listeningPort(v6);
  ASSERT_GT(port6, 0) << v6.errText;
  EXPECT_NE(v6.errText.find("http://[::1]:"), std::string::npos) << v6.errText;
  httplib::Client client6("::1", port6);
  EXPECT_EQ(lookupStatus(client6, "k"), 200);
  kill(v6.pid, SIGTERM);
  EXPECT_EQ(waitExit(v6), 0);

  const selfSignedCertificate certificate;
  ASSERT_TRUE(certificate.made);
  child tls;
  spawnServer(tls,
              {"--listen", "127.0.0.1:0", "--tls-cert", certificate.cert.path, "--tls-key",
               certificate.key.path},
              {"ORVALE_SERVER_KEYS=k"});
  const int port = listeningPort(tls);
  ASSERT_GT(port, 0) << tls.errText;
  EXPECT_NE(tls.errText.find("https://127.0.0.1:"), std::string::npos) << tls.errText;
  httplib::SSLClient client("127.0.0.1", port);
  client.enable_server_certificate_verification(false);
  EXPECT_EQ(lookupStatus(client, "k"), 200);
  kill(tls.pid, SIGTERM);
  EXPECT_EQ(waitExit(tls), 0);
}

}  // namespace
}  // namespace orvale::server::testsupport
