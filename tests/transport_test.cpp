// The HTTP exchange as the service sees it: real requests to real servers on loopback.
#include "cli/transport.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/http_server.h"

namespace orvale::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::httpServer;
using testsupport::rawConnection;
using testsupport::receivedRequest;
using testsupport::scriptedResponse;

constexpr std::size_t oneMiB = 1048576;

getenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

const std::vector<std::pair<std::string, std::string>> apiHeaders = {
    {"Accept", "application/json"},
    {"Authorization", "Bearer k3y"},
    {"User-Agent", "orvale/0.1.0 (abc1234)"},
};

httpRequest getRequest(std::string url) {
  return httpRequest{.method = "GET", .url = std::move(url), .headers = apiHeaders, .body = {}};
}

httpRequest postRequest(std::string url, std::string body) {
  auto headers = apiHeaders;
  headers.emplace_back("Content-Type", "application/json");
  return httpRequest{
      .method = "POST", .url = std::move(url), .headers = headers, .body = std::move(body)};
}

std::set<std::string> headerNames(const receivedRequest& r) {
  std::set<std::string> names;
  for (const auto& kv : r.headers) names.insert(kv.first);
  return names;
}

scriptedResponse ok(std::string body = "{}") {
  scriptedResponse r;
  r.body = std::move(body);
  return r;
}

TEST(Transport, SendsExactlyTheGivenHeadersPlusHostAndAcceptEncoding) {
  httpServer server([](const receivedRequest&) { return ok(); });
  httpClient client(10 * kSecond, envOf({}));

  auto got = client.send(getRequest(server.url("/api/v1/lookup?ip=1.1.1.1")), oneMiB);
  ASSERT_TRUE(got) << got.error().error.text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{}");

  std::string big(2000, 'x');  // over 1 KiB: libcurl would otherwise ask for 100-continue
  auto posted = client.send(postRequest(server.url("/api/v1/lookup"), big), oneMiB);
  ASSERT_TRUE(posted) << posted.error().error.text();

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& g = requests[0];
  EXPECT_EQ(g.method, "GET");
  EXPECT_EQ(g.target, "/api/v1/lookup?ip=1.1.1.1");
  EXPECT_EQ(g.version, "HTTP/1.1");
  EXPECT_EQ(headerNames(g), (std::set<std::string>{"Host", "Accept", "Authorization", "User-Agent",
                                                   "Accept-Encoding"}));
  EXPECT_EQ(g.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(g.header("Accept"), "application/json");
  EXPECT_EQ(g.count("Accept"), 1u);
  EXPECT_EQ(g.header("Authorization"), "Bearer k3y");
  EXPECT_EQ(g.header("Accept-Encoding"), "gzip");

  const auto& p = requests[1];
  EXPECT_EQ(p.method, "POST");
  EXPECT_EQ(p.body, big);
  EXPECT_EQ(headerNames(p),
            (std::set<std::string>{"Host", "Accept", "Authorization", "User-Agent", "Content-Type",
                                   "Content-Length", "Accept-Encoding"}));
  EXPECT_EQ(p.header("Content-Length"), "2000");
  EXPECT_EQ(p.header("Content-Type"), "application/json");
}

TEST(Transport, NeverSendsUserInformationFromTheAddress) {
  httpServer server([](const receivedRequest&) { return ok(); });
  httpClient client(10 * kSecond, envOf({}));
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/x";
  ASSERT_TRUE(client.send(getRequest(url), oneMiB));
  auto r = server.requests().at(0);
  EXPECT_EQ(r.count("Authorization"), 1u);
  EXPECT_EQ(r.header("Authorization"), "Bearer k3y");
}

TEST(Transport, RefusesControlCharactersInHeaderValuesBeforeSending) {
  httpServer server([](const receivedRequest&) { return ok(); });
  httpClient client(10 * kSecond, envOf({}));
  for (std::string bad : std::vector<std::string>{"k3y\r\nX-Evil: 1", "k3y\n",
                                                  std::string("k3\0y", 4), "k3y\x7f", "k3y\x01"}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    auto request = getRequest(server.url("/"));
    request.headers[1].second = "Bearer " + bad;
    auto got = client.send(request, oneMiB);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().where, httpFailure::stage::request);
    EXPECT_EQ(got.error().error.text(), "invalid header field value for \"Authorization\"");
  }
  EXPECT_EQ(server.connections(), 0);

  auto request = getRequest(server.url("/"));
  request.headers[1].second = "Bearer a\tb";  // a tab is allowed inside a value
  EXPECT_TRUE(client.send(request, oneMiB));
}

TEST(Transport, DecodesGzipOnlyAndCountsDecodedBytes) {
  std::string text = "{\"ip\":\"1.1.1.1\"}";
  struct Case {
    std::string name;
    std::string encoding;
    std::string wire;
    std::size_t cap;
    std::optional<std::string> want;  // nullopt: the body fails
  };
  std::string zeros(3 * oneMiB, '0');
  std::string twoMembers = testsupport::gzipCompress("ab") + testsupport::gzipCompress("cd");
  std::string gz = testsupport::gzipCompress(text);
  std::vector<Case> cases = {
      {"lower case", "gzip", gz, oneMiB, text},
      {"mixed case", "GZip", gz, oneMiB, text},
      {"concatenated members", "gzip", twoMembers, oneMiB, "abcd"},
      {"other encodings untouched", "br", gz, oneMiB, gz},
      {"no encoding", "", text, oneMiB, text},
      {"empty gzip body", "gzip", "", oneMiB, ""},
      {"damaged", "gzip", "\x1f\x8b not really gzip at all", oneMiB, std::nullopt},
      {"truncated", "gzip", gz.substr(0, gz.size() - 6), oneMiB, std::nullopt},
      {"cap counts decoded bytes", "gzip", testsupport::gzipCompress(zeros), oneMiB,
       zeros.substr(0, oneMiB)},
      {"decoded exactly at the cap", "gzip", testsupport::gzipCompress(zeros.substr(0, oneMiB)),
       oneMiB, zeros.substr(0, oneMiB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpServer server([&](const receivedRequest&) {
      scriptedResponse r = ok(c.wire);
      if (!c.encoding.empty()) r.headers.emplace_back("Content-Encoding", c.encoding);
      return r;
    });
    httpClient client(10 * kSecond, envOf({}));
    auto got = client.send(getRequest(server.url("/")), c.cap);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().where, httpFailure::stage::body) << got.error().error.text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().error.text();
    EXPECT_EQ(got->body.size(), c.want->size());
    EXPECT_TRUE(got->body == *c.want);
  }
}

TEST(Transport, ReadsAtMostTheCapAndLeavesTheRest) {
  struct Case {
    std::string name;
    std::size_t size;
    bool chunked;
  };
  for (const auto& c : std::vector<Case>{{"exactly the cap", oneMiB, false},
                                         {"one byte over", oneMiB + 1, false},
                                         {"far over, chunked", 3 * oneMiB, true},
                                         {"exactly the cap, chunked", oneMiB, true}}) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'a');
    body.back() = 'z';
    httpServer server([&](const receivedRequest&) {
      scriptedResponse r = ok(body);
      r.chunked = c.chunked;
      r.pieces = 8;
      return r;
    });
    httpClient client(10 * kSecond, envOf({}));
    auto got = client.send(getRequest(server.url("/")), oneMiB);
    ASSERT_TRUE(got) << got.error().error.text();
    EXPECT_EQ(got->body.size(), std::min(c.size, oneMiB));
    EXPECT_EQ(got->body.back() == 'z', c.size == oneMiB);
  }
}

TEST(Transport, DeadlineBeforeHeadersFailsTheRequestAndDuringTheBodyFailsTheBody) {
  struct Case {
    std::string name;
    scriptedResponse answer;
    httpFailure::stage want;
  };
  scriptedResponse slowHeaders = ok();
  slowHeaders.headerDelay = 2s;
  scriptedResponse slowBody = ok(std::string(40, 'x'));
  slowBody.pieces = 4;
  slowBody.pieceDelay = 600ms;
  std::vector<Case> cases = {
      {"slow headers", slowHeaders, httpFailure::stage::request},
      {"slow body", slowBody, httpFailure::stage::body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpServer server([&](const receivedRequest&) { return c.answer; });
    httpClient client(1 * kSecond, envOf({}));
    auto started = std::chrono::steady_clock::now();
    auto got = client.send(getRequest(server.url("/")), oneMiB);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().where, c.want) << got.error().error.text();
    EXPECT_NE(got.error().error.text().find("Timeout"), std::string::npos)
        << got.error().error.text();
    EXPECT_LT(took, 1900ms);
  }
}

TEST(Transport, ReusesOneConnectionAcrossRequests) {
  httpServer server([](const receivedRequest&) { return ok(); });
  httpClient client(10 * kSecond, envOf({}));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(getRequest(server.url("/")), oneMiB));
    ASSERT_TRUE(client.send(postRequest(server.url("/"), "{\"ips\":[]}"), oneMiB));
  }
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace orvale::cli
