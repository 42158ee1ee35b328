// Requests through real proxies on loopback: tinyproxy for http (forwarding) and https (CONNECT),
// microsocks for socks5 and socks5h, and the exemptions that send a request direct.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/transport.h"
#include "support/http_server.h"
#include "support/proxies.h"

namespace orvale::cli {
namespace {

using testsupport::findLoopbackName;
using testsupport::loopbackName;
using testsupport::peerAddress;

// Proxies connect onward from this address, so the target can tell a proxied request from a
// direct one by the peer address alone (CONNECT and SOCKS leave no trace in the request).
constexpr const char* kProxyOutgoing = "127.0.0.2";

// Whether the client's first byte opens a TLS handshake record (looked at, not consumed).
bool startsWithTLS(int fd) {
  pollfd p{fd, POLLIN, 0};
  unsigned char first = 0;
  return ::poll(&p, 1, 2000) == 1 && ::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16;
}

// Who opened TLS connections to the target, in order.
struct tlsPeers {
  std::mutex mu;
  std::vector<std::string> peers;

  void add(std::string peer) {
    std::lock_guard lock(mu);
    peers.push_back(std::move(peer));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(peers, {});
  }
};

// The target answers every plain http request with "<peer address>|<Via header>". It speaks no
// TLS: a TLS connection is noted in `tls` with its peer and closed at once, so an https request
// fails quickly, after any tunnel to the target was made.
std::unique_ptr<testsupport::httpServer> startTarget(const std::string& address, tlsPeers& tls) {
  return testsupport::httpServer::raw(
      [&tls](testsupport::rawConnection& conn, int) {
        const std::string peer = peerAddress(conn.fd());
        if (peer.empty()) return;
        if (startsWithTLS(conn.fd())) return tls.add(peer);
        while (const auto request = conn.readRequest()) {
          const std::string body = peer + "|" + request->header("Via").value_or("");
          if (!conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body)) {
            return;
          }
        }
      },
      address);
}

getenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// One GET with a fresh client, so the environment is read anew.
std::expected<httpResponse, httpFailure> fetch(const std::string& url,
                                               std::map<std::string, std::string> env) {
  httpClient client(5 * kSecond, envOf(std::move(env)));
  return client.send({"GET", url, {}, std::nullopt}, 1 << 20);
}

class ProxyE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    name_ = findLoopbackName();
    if (!name_) return;
    tls_ = std::make_unique<tlsPeers>();
    target_ = startTarget(name_->address, *tls_);
    const testsupport::proxyOptions outgoing{"", "", kProxyOutgoing};
    tinyproxy_ = std::make_unique<testsupport::tinyproxyServer>(outgoing);
    tinyproxyAuth_ = std::make_unique<testsupport::tinyproxyServer>(
        testsupport::proxyOptions{"alice", "s3cr.t", kProxyOutgoing});
    socks_ = std::make_unique<testsupport::microsocksServer>(outgoing);
    socksAuth_ = std::make_unique<testsupport::microsocksServer>(
        testsupport::proxyOptions{"alice", "p@ss:w/rd%!$", kProxyOutgoing});
  }
  static void TearDownTestSuite() {
    socksAuth_.reset();
    socks_.reset();
    tinyproxyAuth_.reset();
    tinyproxy_.reset();
    target_.reset();
    tls_.reset();
  }

  void SetUp() override {
    if (!name_) GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
    ASSERT_NE(target_, nullptr);
    ASSERT_GT(target_->port(), 0);
    ASSERT_TRUE(tinyproxy_->ok()) << tinyproxy_->error();
    ASSERT_TRUE(tinyproxyAuth_->ok()) << tinyproxyAuth_->error();
    ASSERT_TRUE(socks_->ok()) << socks_->error();
    ASSERT_TRUE(socksAuth_->ok()) << socksAuth_->error();
  }

  static std::string direct(const std::string& path) {
    return "http://" + name_->name + ":" + std::to_string(target_->port()) + path;
  }

  // "user:password@" inserted after the scheme of a proxy URL, both escaped.
  static std::string withCredentials(const std::string& url, const std::string& userinfo) {
    const auto sep = url.find("://") + 3;
    return url.substr(0, sep) + userinfo + "@" + url.substr(sep);
  }

  static inline std::optional<loopbackName> name_;
  static inline std::unique_ptr<tlsPeers> tls_;
  static inline std::unique_ptr<testsupport::httpServer> target_;
  static inline std::unique_ptr<testsupport::tinyproxyServer> tinyproxy_;
  static inline std::unique_ptr<testsupport::tinyproxyServer> tinyproxyAuth_;
  static inline std::unique_ptr<testsupport::microsocksServer> socks_;
  static inline std::unique_ptr<testsupport::microsocksServer> socksAuth_;
};

// A proxy URL that nothing listens on: a request that uses it must fail.
std::string deadProxy(const std::string& scheme) {
  return scheme + "://127.0.0.1:" + std::to_string(testsupport::pickFreeLoopbackPort());
}

TEST_F(ProxyE2E, HttpRequestsTakeTheChosenRoute) {
  // As a user writes them: reserved characters escaped, sub-delimiters and "." possibly too.
  const std::string httpCredentials = "alice:s3cr%2Et";
  const std::string socksCredentials = "alice:p%40ss%3Aw%2Frd%25!%24";
  const std::string socksHost = "socks5h://127.0.0.1:" + std::to_string(socks_->port());
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantPeer;  // kProxyOutgoing when proxied
    bool wantVia;          // tinyproxy forwarding marks the request
  };
  const std::string here = name_->address;
  const Case cases[] = {
      {"no proxy", {}, here, false},
      {"tinyproxy", {{"HTTP_PROXY", tinyproxy_->url()}}, kProxyOutgoing, true},
      {"tinyproxy from http_proxy", {{"http_proxy", tinyproxy_->url()}}, kProxyOutgoing, true},
      {"tinyproxy as bare host:port",
       {{"HTTP_PROXY", "127.0.0.1:" + std::to_string(tinyproxy_->port())}},
       kProxyOutgoing,
       true},
      {"tinyproxy with escaped Basic credentials",
       {{"HTTP_PROXY", withCredentials(tinyproxyAuth_->url(), httpCredentials)}},
       kProxyOutgoing,
       true},
      {"socks5 resolves the name at the proxy",
       {{"HTTP_PROXY", socks_->url()}},
       kProxyOutgoing,
       false},
      {"socks5h", {{"HTTP_PROXY", socksHost}}, kProxyOutgoing, false},
      {"socks5 with escaped user and password",
       {{"HTTP_PROXY", withCredentials(socksAuth_->url(), socksCredentials)}},
       kProxyOutgoing,
       false},
      {"https proxy is not used for http", {{"HTTPS_PROXY", tinyproxy_->url()}}, here, false},
      {"NO_PROXY names the host",
       {{"HTTP_PROXY", deadProxy("http")}, {"NO_PROXY", "example.com, " + name_->name}},
       here,
       false},
      {"no_proxy with the target's port",
       {{"HTTP_PROXY", deadProxy("http")},
        {"no_proxy", name_->name + ":" + std::to_string(target_->port())}},
       here,
       false},
      {"unparseable proxy value goes direct", {{"HTTP_PROXY", "ftp://127.0.0.1:1"}}, here, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fetch(direct("/who"), c.env);
    ASSERT_TRUE(got.has_value()) << got.error().error.text();
    EXPECT_EQ(got->status, 200);
    const auto bar = got->body.find('|');
    EXPECT_EQ(got->body.substr(0, bar), c.wantPeer);
    EXPECT_EQ(got->body.find("tinyproxy", bar) != std::string::npos, c.wantVia) << got->body;
  }
}

TEST_F(ProxyE2E, LoopbackLiteralsGoDirect) {
  const auto got =
      fetch("http://" + name_->address + ":" + std::to_string(target_->port()) + "/who",
            {{"HTTP_PROXY", deadProxy("http")}});
  ASSERT_TRUE(got.has_value()) << got.error().error.text();
  EXPECT_EQ(got->body, name_->address + "|");
}

TEST_F(ProxyE2E, ProxyFailuresFailTheRequest) {
  // A port where nothing listens proves that the proxy setting is what carries the request.
  // The cause names the proxy, without its credentials, so it does not read as the service's.
  for (const std::string scheme : {"http", "socks5", "socks5h"}) {
    SCOPED_TRACE(scheme);
    const std::string proxy = deadProxy(scheme);
    const auto got =
        fetch(direct("/who"), {{"HTTP_PROXY", withCredentials(proxy, "alice:s3cret")}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().where, httpFailure::stage::request);
    const std::string text = got.error().error.text();
    const std::string shown = scheme == "http" ? proxy : "socks5h" + proxy.substr(scheme.size());
    EXPECT_TRUE(text.starts_with("cannot reach the proxy " + shown + ": Failed to connect to "))
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  // The guarded proxies do check, so the successes with credentials are not empty: tinyproxy
  // answers 407 without credentials and 401 for wrong ones, microsocks refuses the tunnel.
  for (const std::string& proxy :
       {tinyproxyAuth_->url(), withCredentials(tinyproxyAuth_->url(), "alice:wrong")}) {
    SCOPED_TRACE(proxy);
    const auto http = fetch(direct("/who"), {{"HTTP_PROXY", proxy}});
    ASSERT_TRUE(http.has_value()) << http.error().error.text();
    EXPECT_TRUE(http->status == 407 || http->status == 401) << http->status;
  }
  const auto socks =
      fetch(direct("/who"), {{"HTTP_PROXY", withCredentials(socksAuth_->url(), "alice:wrong")}});
  EXPECT_FALSE(socks.has_value());
}

TEST_F(ProxyE2E, HttpsIsTunnelled) {
  const std::string here = name_->address;
  const std::string https =
      "https://" + name_->name + ":" + std::to_string(target_->port()) + "/who";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string wantPeer;
  };
  const Case cases[] = {
      {"no proxy", {}, here},
      {"CONNECT through tinyproxy", {{"HTTPS_PROXY", tinyproxy_->url()}}, kProxyOutgoing},
      {"https_proxy", {{"https_proxy", tinyproxy_->url()}}, kProxyOutgoing},
      {"CONNECT with Basic credentials",
       {{"HTTPS_PROXY", withCredentials(tinyproxyAuth_->url(), "alice:s3cr%2Et")}},
       kProxyOutgoing},
      {"socks5", {{"HTTPS_PROXY", socks_->url()}}, kProxyOutgoing},
      {"the http proxy is not used for https", {{"HTTP_PROXY", tinyproxy_->url()}}, here},
      {"NO_PROXY", {{"HTTPS_PROXY", deadProxy("http")}, {"NO_PROXY", name_->name}}, here},
      {"CGI keeps the https proxy",
       {{"REQUEST_METHOD", "POST"},
        {"HTTP_PROXY", tinyproxy_->url()},
        {"HTTPS_PROXY", tinyproxy_->url()}},
       kProxyOutgoing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls_->take();
    const auto got = fetch(https, c.env);
    ASSERT_FALSE(got.has_value()) << "the target speaks no TLS";
    EXPECT_EQ(got.error().error.text().find("CGI"), std::string::npos);
    EXPECT_EQ(tls_->take(), std::vector<std::string>{c.wantPeer}) << got.error().error.text();
  }
}

TEST_F(ProxyE2E, CGIRefusesHttpWithAnHttpProxySet) {
  // Refused even for targets that would never be proxied.
  for (const std::string& url :
       {direct("/who"), "http://localhost:" + std::to_string(target_->port()) + "/who"}) {
    SCOPED_TRACE(url);
    const auto got = fetch(
        url, {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", tinyproxy_->url()}, {"NO_PROXY", "*"}});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().where, httpFailure::stage::request);
    EXPECT_NE(got.error().error.text().find("CGI"), std::string::npos) << got.error().error.text();
  }
  // Without an http proxy a CGI program's requests go out as usual.
  const auto got =
      fetch(direct("/who"), {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", tinyproxy_->url()}});
  ASSERT_TRUE(got.has_value()) << got.error().error.text();
  EXPECT_EQ(got->status, 200);
}

}  // namespace
}  // namespace orvale::cli
