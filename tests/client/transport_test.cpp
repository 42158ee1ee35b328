// The HTTP exchange as the service sees it: real requests to real servers on loopback.
#include "client/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/tls.h"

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
    EXPECT_EQ(got.error().error.text(), "timed out after 1s");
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

scriptedResponse redirect(int status, std::string location) {
  scriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

TEST(Transport, RedirectsChangeOrKeepMethodAndBody) {
  struct Case {
    int status;
    std::string wantMethod;
    bool keepsBody;
  };
  for (const auto& c : std::vector<Case>{{301, "GET", false},
                                         {302, "GET", false},
                                         {303, "GET", false},
                                         {307, "POST", true},
                                         {308, "POST", true}}) {
    SCOPED_TRACE(c.status);
    httpServer server([&](const receivedRequest& r) {
      return r.target == "/start" ? redirect(c.status, "/next") : ok();
    });
    httpClient client(10 * kSecond, envOf({}));
    std::string body = "{\"ips\":[\"1.1.1.1\"]}";
    auto got = client.send(postRequest(server.url("/start"), body), oneMiB);
    ASSERT_TRUE(got) << got.error().error.text();
    EXPECT_EQ(got->status, 200);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& hop = requests[1];
    EXPECT_EQ(hop.target, "/next");
    EXPECT_EQ(hop.method, c.wantMethod);
    EXPECT_EQ(hop.body, c.keepsBody ? body : "");
    EXPECT_EQ(hop.count("Content-Type"), c.keepsBody ? 1u : 0u);
    EXPECT_EQ(hop.count("Content-Length"), c.keepsBody ? 1u : 0u);
    EXPECT_EQ(hop.header("Authorization"), "Bearer k3y");
    EXPECT_EQ(hop.header("Accept"), "application/json");
    EXPECT_EQ(hop.header("Referer"), server.url("/start"));
    EXPECT_EQ(server.connections(), 1);  // the small redirect answer left the connection usable
  }
}

TEST(Transport, BodyDroppedOnceStaysDropped) {
  httpServer server([](const receivedRequest& r) {
    if (r.target == "/a") return redirect(303, "/b");
    if (r.target == "/b") return redirect(307, "/c");
    return ok();
  });
  httpClient client(10 * kSecond, envOf({}));
  ASSERT_TRUE(client.send(postRequest(server.url("/a"), "{}"), oneMiB));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].count("Content-Type"), 0u);
}

TEST(Transport, CredentialsFollowOnlyTheSameHostName) {
  // One machine, two names: 127.0.0.1 and localhost are different hosts to the client.
  httpServer other([](const receivedRequest&) { return ok(); });
  httpServer server([&](const receivedRequest& r) {
    if (r.target == "/to-localhost") return redirect(302, server.url("/back", "localhost"));
    if (r.target == "/back") return redirect(302, server.url("/home"));
    if (r.target == "/to-other-port") return redirect(302, other.url("/there"));
    return ok();
  });
  httpClient client(10 * kSecond, envOf({}));

  ASSERT_TRUE(client.send(getRequest(server.url("/to-localhost")), oneMiB));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].count("Authorization"), 1u);
  EXPECT_EQ(requests[1].count("Authorization"), 0u) << "another host name";
  EXPECT_EQ(requests[2].count("Authorization"), 0u) << "not restored on the way back";
  EXPECT_EQ(requests[2].header("User-Agent"), "orvale/0.1.0 (abc1234)");

  ASSERT_TRUE(client.send(getRequest(server.url("/to-other-port")), oneMiB));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), "Bearer k3y");
}

TEST(Transport, StopsAfterTenRequests) {
  httpServer server([](const receivedRequest& r) {
    return redirect(302, r.target + "x");  // a new place every time
  });
  httpClient client(10 * kSecond, envOf({}));
  auto got = client.send(getRequest(server.url("/")), oneMiB);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().where, httpFailure::stage::request);
  EXPECT_EQ(got.error().error.text(), "stopped after 10 redirects");
  EXPECT_EQ(server.requests().size(), 10u);
}

TEST(Transport, ResolvesLocationAgainstTheRequestAddress) {
  httpServer server([&server](const receivedRequest& r) {
    if (r.target == "/a/b/start") return redirect(307, "../c?q=1");
    if (r.target == "/a/c?q=1") return redirect(307, "/sp ace/%41?x=%2F");
    if (r.target == "/sp%20ace/%41?x=%2F")
      return redirect(307, "//127.0.0.1:" + std::to_string(server.port()) + "/abs");
    return ok();
  });
  httpClient client(10 * kSecond, envOf({}));
  auto got = client.send(getRequest(server.url("/a/b/start")), oneMiB);
  ASSERT_TRUE(got) << got.error().error.text();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/a/c?q=1");
  EXPECT_EQ(requests[2].target, "/sp%20ace/%41?x=%2F");
  EXPECT_EQ(requests[3].target, "/abs");
  EXPECT_EQ(requests[2].header("Referer"), server.url("/a/c?q=1"));
}

TEST(Transport, AnswersThatAreNotFollowed) {
  struct Case {
    std::string name;
    scriptedResponse answer;
    int wantStatus;         // 0: the request fails ...
    std::string wantError;  // ... with this text, which is the same in every build
  };
  scriptedResponse noLocation;
  noLocation.status = 302;
  // A field whose name looks like a status line is a field, not a new answer.
  scriptedResponse fieldLikeStatus;
  fieldLikeStatus.status = 503;
  fieldLikeStatus.headers.emplace_back("HTTP/x", "200");
  scriptedResponse redirectWithSuchField = redirect(308, "ftp://127.0.0.1/x");
  redirectWithSuchField.headers.emplace_back("HTTP/1.1", "200 OK");
  const std::string otherScheme = "failed to follow redirect: unsupported protocol scheme ";
  std::vector<Case> cases = {
      {"300 with Location", redirect(300, "/x"), 300, ""},
      {"304", redirect(304, "/x"), 304, ""},
      {"305", redirect(305, "/x"), 305, ""},
      {"302 without Location", noLocation, 302, ""},
      {"503 with a field named HTTP/x", fieldLikeStatus, 503, ""},
      {"redirect with a field named HTTP/1.1", redirectWithSuchField, 0, otherScheme + "\"ftp\""},
      {"ftp", redirect(302, "ftp://127.0.0.1/x"), 0, otherScheme + "\"ftp\""},
      {"file, no authority", redirect(302, "FILE:/etc/passwd"), 0, otherScheme + "\"file\""},
      {"unknown scheme", redirect(302, "x-y.z+1:whatever"), 0, otherScheme + "\"x-y.z+1\""},
      {"unparsable", redirect(302, "http://[::1"), 0,
       "failed to follow redirect: parse \"http://[::1\": missing ']' in host"},
      {"bad escape", redirect(302, "/x%zz"), 0,
       "failed to follow redirect: parse \"/x%zz\": invalid URL escape \"%zz\""},
      {"no host after three slashes", redirect(302, "http:///127.0.0.1/x"), 0,
       "failed to follow redirect: address has no host"},
      {"no host after one slash", redirect(302, "http:/y"), 0,
       "failed to follow redirect: address has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httpServer server([&](const receivedRequest&) { return c.answer; });
    httpClient client(10 * kSecond, envOf({}));
    auto got = client.send(getRequest(server.url("/")), oneMiB);
    EXPECT_EQ(server.requests().size(), 1u);
    if (c.wantStatus == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().where, httpFailure::stage::request);
      EXPECT_EQ(got.error().error.text(), c.wantError);
      // The address reader's error stays the cause, behind the prefix.
      ASSERT_NE(got.error().error.cause(), nullptr);
      EXPECT_EQ("failed to follow redirect: " + got.error().error.cause()->text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got) << got.error().error.text();
    EXPECT_EQ(got->status, c.wantStatus);
  }
}

TEST(Transport, LargeRedirectBodyIsNotReadButTheRedirectIsFollowed) {
  httpServer server([](const receivedRequest& r) {
    if (r.target != "/start") return ok();
    scriptedResponse big = redirect(302, "/next");
    big.body = std::string(64 * 1024, 'r');
    return big;
  });
  httpClient client(10 * kSecond, envOf({}));
  auto got = client.send(getRequest(server.url("/start")), oneMiB);
  ASSERT_TRUE(got) << got.error().error.text();
  EXPECT_EQ(got->body, "{}");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Transport, DeadlineCoversEveryHop) {
  // Each answer alone is well within the limit; the chain of three is not.
  httpServer server([](const receivedRequest& r) {
    scriptedResponse answer = r.target == "/a"   ? redirect(302, "/b")
                              : r.target == "/b" ? redirect(302, "/c")
                                                 : ok();
    answer.headerDelay = 400ms;
    return answer;
  });
  httpClient client(1 * kSecond, envOf({}));
  auto got = client.send(getRequest(server.url("/a")), oneMiB);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().where, httpFailure::stage::request);
  EXPECT_EQ(got.error().error.text(), "timed out after 1s") << "the run's limit, not the hop's";
  EXPECT_EQ(server.requests().size(), 3u);

  // Every send starts with a full limit again: together these take longer than one limit.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client.send(getRequest(server.url("/c")), oneMiB));
}

TEST(Transport, RefusesAnswersWithoutOneClearLength) {
  struct Case {
    std::string name;
    std::string head;       // the answer's header fields, each ended by CRLF
    std::string wantError;  // empty: accepted, with the body "{}"
  };
  const std::string loc = "Location: /" + std::string(150 * 1024, 'a') + "\r\n";
  const Case cases[] = {
      {"one length", "Content-Length: 2\r\n", ""},
      {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n", ""},
      {"a list of the same length", "Content-Length: 2, 2\r\n", ""},
      {"two lengths", "Content-Length: 2\r\nContent-Length: 3\r\n",
       "malformed HTTP response: conflicting Content-Length values"},
      {"a list of two lengths", "Content-Length: 2,3\r\n",
       "malformed HTTP response: invalid Content-Length \"2,3\""},
      {"beyond 64 bits", "Content-Length: 99999999999999999999\r\n",
       "malformed HTTP response: invalid Content-Length \"99999999999999999999\""},
      {"not a number", "Content-Length: 2 2\r\n",
       "malformed HTTP response: invalid Content-Length \"2 2\""},
      {"a header line over 100 KiB",
       "X-Big: " + std::string(200 * 1024, 'b') + "\r\nContent-Length: 2\r\n",
       "malformed HTTP response: header line too long"},
      {"a Location over 100 KiB", loc + "Content-Length: 2\r\n",
       "malformed HTTP response: header line too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = httpServer::raw([&](rawConnection& conn, int) {
      if (conn.readRequest()) conn.write("HTTP/1.1 200 OK\r\n" + c.head + "\r\n{}");
    });
    httpClient client(10 * kSecond, envOf({}));
    auto got = client.send(getRequest(server->url("/")), oneMiB);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().error.text();
      EXPECT_EQ(got->body, "{}");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().where, httpFailure::stage::request);
    EXPECT_EQ(got.error().error.text(), c.wantError);
  }
}

TEST(Transport, HostHeaderKeepsThePortTheAddressNames) {
  // Through an http proxy the target need not exist: the proxy is the scripted server.
  httpServer proxy([](const receivedRequest&) { return ok(); });
  httpServer direct([](const receivedRequest&) { return ok(); });
  struct Case {
    std::string url;
    std::string wantHost;
    std::string wantTarget;
  };
  const std::string port = std::to_string(direct.port());
  const Case cases[] = {
      {direct.url("/x"), "127.0.0.1:" + port, "/x"},
      {"http://Example.test:80/x", "Example.test:80", "http://Example.test/x"},
      {"http://example.test/x", "example.test", "http://example.test/x"},
      {"http://example.test:8080/x", "example.test:8080", "http://example.test:8080/x"},
      // An international name travels in its ASCII form in every build.
      {"http://%E4%BE%8B%E5%AD%90:8080/x", "xn--fsqu00a:8080", "http://xn--fsqu00a:8080/x"},
      {"http://例子。中国/x", "xn--fsqu00a.xn--fiqs8s", "http://xn--fsqu00a.xn--fiqs8s/x"},
  };
  httpClient client(10 * kSecond, envOf({{"HTTP_PROXY", proxy.url("")}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = client.send(getRequest(c.url), oneMiB);
    ASSERT_TRUE(got) << got.error().error.text();
  }
  auto requests = direct.requests();
  for (const auto& r : proxy.requests()) requests.push_back(r);
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(cases[i].url);
    EXPECT_EQ(requests[i].header("Host"), cases[i].wantHost);
    EXPECT_EQ(requests[i].count("Host"), 1u);
    EXPECT_EQ(requests[i].target, cases[i].wantTarget);
  }
}

TEST(Transport, ConnectionRefusedSaysSoOnce) {
  {
    // A request head too large to build (a key of two megabytes) is never sent, and the
    // failure says it was the request.
    httpServer server([](const receivedRequest&) { return ok(); });
    auto huge = getRequest(server.url("/"));
    huge.headers[1].second = "Bearer " + std::string(2 * oneMiB, 'k');
    httpClient client(10 * kSecond, envOf({}));
    auto got = client.send(huge, oneMiB);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().where, httpFailure::stage::request);
    EXPECT_EQ(got.error().error.text(), "request header too long");
    EXPECT_TRUE(server.requests().empty());
  }

  int closedPort = 0;
  {
    httpServer gone([](const receivedRequest&) { return ok(); });
    closedPort = gone.port();
  }
  httpClient client(10 * kSecond, envOf({}));
  auto got =
      client.send(getRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/"), oneMiB);
  ASSERT_FALSE(got);
  const std::string text = got.error().error.text();
  EXPECT_TRUE(text.starts_with("Failed to connect to 127.0.0.1 port " + std::to_string(closedPort)))
      << text;
  EXPECT_EQ(text.find("connect to server"), text.rfind("connect to server")) << text;
}

class TransportTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = testsupport::throwawayCA::create();
    ASSERT_NE(ca_, nullptr) << "openssl could not make the test CA";
  }
  getenvFunc trusting() const { return envOf({{"SSL_CERT_FILE", ca_->caFile()}}); }

  std::unique_ptr<testsupport::throwawayCA> ca_;
};

TEST_F(TransportTLS, TrustsTheStoreNamedBySSL_CERT_FILEAndNothingElse) {
  httpServer plain([](const receivedRequest&) { return ok("{\"tls\":true}"); });
  auto front = testsupport::tlsFront::start(*ca_, plain.port());
  ASSERT_NE(front, nullptr);

  httpClient trusting(10 * kSecond, this->trusting());
  for (int i = 0; i < 2; ++i) {
    auto got = trusting.send(getRequest(front->url("/x")), oneMiB);
    ASSERT_TRUE(got) << got.error().error.text();
    EXPECT_EQ(got->body, "{\"tls\":true}");
  }
  EXPECT_EQ(front->connections(), 1) << "the TLS connection is reused";
  EXPECT_EQ(plain.requests().at(0).header("Host"), "localhost:" + std::to_string(front->port()));

  httpClient system(10 * kSecond, envOf({}));
  auto refused = system.send(getRequest(front->url("/x")), oneMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().where, httpFailure::stage::request);
  EXPECT_EQ(plain.requests().size(), 2u) << "nothing reached the server without trust";
  // The cause says whose certificate it was and what to do about it.
  const std::string text = refused.error().error.text();
  EXPECT_TRUE(
      text.starts_with("the service's certificate is not trusted (SSL certificate problem: "))
      << text;
  EXPECT_TRUE(text.ends_with("); SSL_CERT_FILE can name a file of further trusted CA certificates"))
      << text;

  // An https proxy is checked the same way, and named without its credentials.
  const std::string proxy = "https://alice:s3cret@localhost:" + std::to_string(front->port());
  httpClient viaProxy(10 * kSecond, envOf({{"HTTPS_PROXY", proxy}}));
  auto proxied = viaProxy.send(getRequest("https://localhost.:1/x"), oneMiB);
  ASSERT_FALSE(proxied);
  EXPECT_TRUE(proxied.error().error.text().starts_with(
      "the certificate of the proxy https://localhost:" + std::to_string(front->port()) +
      " is not trusted (SSL certificate problem: "))
      << proxied.error().error.text();
}

// An https proxy's part in a CONNECT: it answers the CONNECT and relays the tunnel to `port` on
// 127.0.0.1, whatever host and port the CONNECT named.
std::unique_ptr<httpServer> tunnelTo(int port) {
  std::unique_ptr<httpServer> proxy;
  proxy = httpServer::raw([&proxy, port](rawConnection& conn, int) {
    auto request = conn.readRequest();
    if (!request) return;
    proxy->record(*request);
    const int backend = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(backend, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        conn.write("HTTP/1.1 200 Connection established\r\n\r\n")) {
      pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {backend, POLLIN, 0}};
      char buf[16384];
      while (::poll(fds, 2, 5000) > 0) {
        const int from = (fds[0].revents != 0) ? 0 : 1;
        const ssize_t n = ::recv(fds[from].fd, buf, sizeof buf, 0);
        if (n <= 0 || ::send(fds[1 - from].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n)
          break;
      }
    }
    ::close(backend);
  });
  return proxy;
}

TEST_F(TransportTLS, HostHeaderKeepsANamedDefaultPortThroughATunnel) {
  httpServer origin([](const receivedRequest&) { return ok(); });
  auto front = testsupport::tlsFront::start(*ca_, origin.port());
  ASSERT_NE(front, nullptr);
  auto proxy = tunnelTo(front->port());
  // "localhost." is not the name that always goes direct, yet the certificate fits it.
  auto env = envOf({{"SSL_CERT_FILE", ca_->caFile()}, {"HTTPS_PROXY", proxy->url("")}});
  httpClient client(10 * kSecond, env);
  auto got = client.send(getRequest("https://localhost.:443/x"), oneMiB);
  ASSERT_TRUE(got) << got.error().error.text();
  ASSERT_EQ(proxy->requests().size(), 1u);
  EXPECT_EQ(proxy->requests()[0].method, "CONNECT");
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].header("Host"), "localhost.:443");
}

TEST_F(TransportTLS, SpeaksHTTP2WhenTheServerChoosesIt) {
  // nghttpd speaks only h2: an answer at all means h2 was chosen by ALPN.
  auto h2 = testsupport::nghttpdServer::start(*ca_, {{"api/v1/lookup", "{\"h2\":1}"}});
  ASSERT_NE(h2, nullptr) << "nghttpd did not start";
  httpClient client(10 * kSecond, trusting());
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto got = client.send(getRequest(h2->url("/api/v1/lookup", host)), oneMiB);
    ASSERT_TRUE(got) << got.error().error.text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "{\"h2\":1}");
  }
  auto missing = client.send(getRequest(h2->url("/nothing")), oneMiB);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(TransportTLS, LeavingTLSDropsCredentialsAndReferer) {
  httpServer target([](const receivedRequest&) { return ok(); });
  httpServer origin([&](const receivedRequest& r) {
    if (r.target == "/down") return redirect(302, target.url("/plain", "localhost"));
    return ok();
  });
  auto front = testsupport::tlsFront::start(*ca_, origin.port());
  ASSERT_NE(front, nullptr);
  httpClient client(10 * kSecond, trusting());
  auto got = client.send(getRequest(front->url("/down")), oneMiB);
  ASSERT_TRUE(got) << got.error().error.text();
  ASSERT_EQ(target.requests().size(), 1u);
  auto hop = target.requests()[0];
  EXPECT_EQ(hop.count("Authorization"), 0u) << "same host name, but the key would travel in clear";
  EXPECT_EQ(hop.count("Referer"), 0u);
  EXPECT_EQ(hop.header("Accept"), "application/json");
}

TEST_F(TransportTLS, GoingUpToTLSKeepsCredentials) {
  httpServer origin([](const receivedRequest&) { return ok(); });
  auto front = testsupport::tlsFront::start(*ca_, origin.port());
  ASSERT_NE(front, nullptr);
  httpServer start([&](const receivedRequest&) { return redirect(307, front->url("/up")); });
  httpClient client(10 * kSecond, trusting());
  auto got = client.send(getRequest(start.url("/", "localhost")), oneMiB);
  ASSERT_TRUE(got) << got.error().error.text();
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].header("Authorization"), "Bearer k3y");
  EXPECT_EQ(origin.requests()[0].header("Referer"), start.url("/", "localhost"));
}

// The first connection answers one request, then takes the next one and breaks without an
// answer; later connections answer normally.
std::unique_ptr<httpServer> breaksSecondRequest(bool reset) {
  std::unique_ptr<httpServer> server;
  server = httpServer::raw([&server, reset](rawConnection& conn, int index) {
    for (int n = 0;; ++n) {
      auto request = conn.readRequest();
      if (!request) return;
      request->connection = index;
      server->record(*request);
      if (index == 0 && n == 1) {
        conn.close(reset);
        return;
      }
      if (!conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")) return;
    }
  });
  return server;
}

TEST(Transport, ResendsOnAFreshConnectionOnlyWhatIsSafeToRepeat) {
  struct Case {
    std::string name;
    bool post;
    bool reset;
  };
  for (const auto& c : std::vector<Case>{{"GET, closed", false, false},
                                         {"GET, reset", false, true},
                                         {"POST, closed", true, false},
                                         {"POST, reset", true, true}}) {
    SCOPED_TRACE(c.name);
    auto server = breaksSecondRequest(c.reset);
    httpClient client(10 * kSecond, envOf({}));
    auto request =
        c.post ? postRequest(server->url("/"), "{\"ips\":[]}") : getRequest(server->url("/"));
    ASSERT_TRUE(client.send(request, oneMiB));
    auto second = client.send(request, oneMiB);
    auto requests = server->requests();
    if (c.post) {
      // The POST went out whole on the broken connection: the service may have acted on it.
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().where, httpFailure::stage::request);
      EXPECT_EQ(requests.size(), 2u);
      EXPECT_NE(second.error().error.text().find("not sent again"), std::string::npos)
          << second.error().error.text();
      continue;
    }
    ASSERT_TRUE(second) << second.error().error.text();
    EXPECT_EQ(second->body, "{}");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].connection, 1);
  }
}

TEST(Transport, PostGoesOutOnANewConnectionWhenTheIdleOneWasClosed) {
  // The server closes after each answer without saying so: the next request finds the idle
  // connection dead before anything of it is written.
  std::unique_ptr<httpServer> server;
  server = httpServer::raw([&server](rawConnection& conn, int index) {
    auto request = conn.readRequest();
    if (!request) return;
    request->connection = index;
    server->record(*request);
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  httpClient client(10 * kSecond, envOf({}));
  auto request = postRequest(server->url("/"), "{\"ips\":[]}");
  ASSERT_TRUE(client.send(request, oneMiB));
  std::this_thread::sleep_for(100ms);  // let the close arrive
  auto second = client.send(request, oneMiB);
  ASSERT_TRUE(second) << second.error().error.text();
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].connection, 1);
  EXPECT_EQ(requests[1].body, "{\"ips\":[]}");
}

TEST(Transport, FailuresBeforeTheAnswerAndWhileReadingTheBody) {
  struct Case {
    std::string name;
    std::string reply;  // written after the request is read, then the connection is closed
    httpFailure::stage want;
  };
  std::vector<Case> cases = {
      {"closed without an answer", "", httpFailure::stage::request},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", httpFailure::stage::request},
      {"body cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ip\":", httpFailure::stage::body},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\nabc",
       httpFailure::stage::body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = httpServer::raw([&](rawConnection& conn, int) {
      if (conn.readRequest()) conn.write(c.reply);
    });
    httpClient client(10 * kSecond, envOf({}));
    auto got = client.send(getRequest(server->url("/")), oneMiB);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().where, c.want) << got.error().error.text();
    EXPECT_EQ(got.error().error.text().find('\n'), std::string::npos);
    EXPECT_EQ(got.error().error.text().find("k3y"), std::string::npos);
  }

  int closedPort = 0;
  {
    httpServer gone([](const receivedRequest&) { return ok(); });
    closedPort = gone.port();
  }
  httpClient client(10 * kSecond, envOf({}));
  auto refused =
      client.send(getRequest("http://127.0.0.1:" + std::to_string(closedPort) + "/"), oneMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().where, httpFailure::stage::request);
}

TEST(Transport, TLSHandshakeHasItsOwnLimit) {
  EXPECT_EQ(connectLimits{}.handshake, 10s);  // what a run gets
  // A peer that accepts TCP and never speaks TLS; the overall limit would allow much longer.
  auto silent = httpServer::raw([](rawConnection& conn, int) { conn.readRequest(14s); });
  httpClient client(30 * kSecond, envOf({}), connectLimits{.handshake = 500ms});
  auto started = std::chrono::steady_clock::now();
  auto got =
      client.send(getRequest("https://127.0.0.1:" + std::to_string(silent->port()) + "/"), oneMiB);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().where, httpFailure::stage::request);
  EXPECT_EQ(got.error().error.text(), "TLS handshake timeout");
  // The limit counts from TCP up and is checked a few times a second.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
}

// Clients on shared connections, sending at the same time: each keeps its own deadline,
// handshake limit and failure reports, and none waits for another's slow exchange.
TEST(Transport, SharedConnectionsKeepEachClientsLimitsAndFailures) {
  scriptedResponse slowHeaders = ok();
  slowHeaders.headerDelay = 2s;
  httpServer slow([&](const receivedRequest&) { return slowHeaders; });
  httpServer quick([](const receivedRequest&) { return ok("{\"quick\":1}"); });
  auto cut = httpServer::raw([](rawConnection& conn, int) {
    if (conn.readRequest()) conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"ip\":");
  });
  auto silent = httpServer::raw([](rawConnection& conn, int) { conn.readRequest(14s); });
  struct Case {
    std::string name;
    std::string url;
    std::string failure;  // "" for an answer; "*" for any text
    httpFailure::stage where = httpFailure::stage::request;
    bool dropped = false;
  };
  const std::vector<Case> cases = {
      {"answered", quick.url("/"), ""},
      {"deadline", slow.url("/"), "timed out after 1s"},
      {"cut short", cut->url("/"), "*", httpFailure::stage::body, true},
      {"handshake", "https://127.0.0.1:" + std::to_string(silent->port()) + "/",
       "TLS handshake timeout"},
  };
  auto shared = std::make_shared<sharedConnections>();
  std::vector<std::optional<std::expected<httpResponse, httpFailure>>> got(cases.size());
  std::vector<std::chrono::steady_clock::duration> took(cases.size());
  {
    std::vector<std::jthread> senders;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      senders.emplace_back([&, i] {
        httpClient client(1 * kSecond, envOf({}), connectLimits{.handshake = 500ms}, shared);
        const auto started = std::chrono::steady_clock::now();
        got[i] = client.send(getRequest(cases[i].url), oneMiB);
        took[i] = std::chrono::steady_clock::now() - started;
      });
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto& result = *got[i];
    EXPECT_LT(took[i], 1900ms);
    if (c.failure.empty()) {
      ASSERT_TRUE(result) << result.error().error.text();
      EXPECT_EQ(result->body, "{\"quick\":1}");
      continue;
    }
    ASSERT_FALSE(result);
    if (c.failure != "*") {
      EXPECT_EQ(result.error().error.text(), c.failure);
    }
    EXPECT_EQ(result.error().where, c.where) << result.error().error.text();
    EXPECT_EQ(result.error().dropped, c.dropped) << result.error().error.text();
  }
}

}  // namespace
}  // namespace orvale::cli
