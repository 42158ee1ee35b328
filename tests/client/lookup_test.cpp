// Whole runs against a scripted service on loopback: what the service receives, how answers
// are batched and checked, and what the user sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/cli.h"
#include "support/http_server.h"
#include "support/inprocess.h"
#include "support/process.h"
#include "wire/records.h"

namespace orvale::cli {
namespace {

using testsupport::fakeProcess;
using testsupport::httpServer;
using testsupport::receivedRequest;
using testsupport::scriptedResponse;

using testsupport::reply;
// Spliced as raw JSON text into the scripted answers. The text report shows it as a limit of
// 10,000 with 2,500 used and 7,500 left.
const char* const kQuota = testsupport::kQuotaJSON;

// The address goes in without JSON escaping, so callers must pass text free of quotes, backslashes
// and control characters.
std::string resultJSON(const std::string& ip) {
  return R"({"ip":")" + ip + R"(","found":true,"location":"示例省示例市","isp":"示例网络"})";
}

// Answers a GET with one found result and a POST with one result per address sent.
scriptedResponse echoService(const receivedRequest& r) {
  // The GET answer names "g" and not the address asked for, so a test can see that the report
  // prints what the service returned.
  if (r.method == "GET") {
    return reply(200, R"({"ip":"g","found":true,"location":"L","isp":"I","quota":)" +
                          std::string(kQuota) + "}");
  }
  batchRequest sent;
  // A batch that cannot be read gets a 400, which turns a malformed request body into a failed
  // run.
  if (!readJSON(r.body, sent)) return reply(400, "bad body");
  std::string body = R"({"results":[)";
  for (std::size_t i = 0; i < sent.IPs.size(); ++i) {
    if (i > 0) body += ",";
    body += resultJSON(sent.IPs[i]);
  }
  return reply(200, body + R"(],"quota":)" + kQuota + "}");
}

// The blanks around the key are deliberate: the Authorization header is expected to carry "Bearer
// k-123" without them.
fakeProcess processFor(const httpServer& server) {
  return fakeProcess{{{"ORVALE_URL", server.url("")}, {"ORVALE_API_KEY", " k-123 "}}, std::nullopt};
}

std::vector<std::string> addresses(int n) {
  std::vector<std::string> out;
  // The last number wraps at 256 to stay a valid octet, so addresses repeat once n exceeds 256.
  // The largest run here uses 250 and has no duplicates.
  for (int i = 0; i < n; ++i) out.push_back("192.0.2." + std::to_string(i % 256));
  return out;
}

TEST(Lookup, SingleAddressIsOneGetWithTheProgramsHeaders) {
  httpServer server(echoService);
  const auto o = processFor(server).run({"192.0.2.1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "g  L · I\n\n每日额度 10,000，已用 2,500，剩余 7,500；速率 60 次/分；额度重置于 "
            "2025-01-01 00:00\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/v1/lookup?ip=192.0.2.1");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer k-123");
  EXPECT_EQ(r.header("User-Agent"), "orvale/" + versionString());
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  // A GET carries no body, so it must not announce a content type.
  EXPECT_EQ(r.count("Content-Type"), 0u);
  EXPECT_EQ(r.count("Accept"), 1u);
}

// The program neither trims nor validates an address and leaves the judgement to the service. Only
// the query escaping changes it: a colon becomes %3A, a percent sign %25 and a blank a plus sign.
TEST(Lookup, AddressesTravelAsTyped) {
  struct Case {
    std::string address;
    std::string target;
  };
  const Case cases[] = {
      {"2001:db8::1", "/api/v1/lookup?ip=2001%3Adb8%3A%3A1"},
      {"fe80::1%eth0", "/api/v1/lookup?ip=fe80%3A%3A1%25eth0"},
      {" 1.1.1.1", "/api/v1/lookup?ip=+1.1.1.1"},
      {"", "/api/v1/lookup?ip="},
      {"-h", "/api/v1/lookup?ip=-h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    httpServer server(echoService);
    // The -- keeps "-h" from being read as a help request.
    const auto o = processFor(server).run({"--", c.address});
    EXPECT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, c.target);
  }
}

TEST(Lookup, BasePathAndLoneQuestionMarkShapeTheTarget) {
  httpServer server(echoService);
  // The slash that ends the base path must not be doubled. The lone question mark merges with the
  // query of the GET, but stays as an empty query on the POST, which has none of its own.
  fakeProcess p{{{"ORVALE_URL", server.url("/svc/?")}, {"ORVALE_API_KEY", "k"}}, std::nullopt};
  EXPECT_EQ(p.run({"a"}).status, 0);
  EXPECT_EQ(p.run({"a", "b"}).status, 0);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/svc/api/v1/lookup?ip=a");
  EXPECT_EQ(requests[1].target, "/svc/api/v1/lookup?");
}

TEST(Lookup, ManyAddressesGoInOrderedBatchesOfAHundred) {
  struct Case {
    int addresses;
    std::vector<std::size_t> batches;
  };
  // 250 addresses make 100, 100 and 50. The sizes on both sides of the limit are covered: 100 fits
  // one request and 101 needs a second.
  const Case cases[] = {{2, {2}}, {100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addresses);
    httpServer server(echoService);
    const auto sent = addresses(c.addresses);
    const auto o = processFor(server).run(sent);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.batches.size());
    std::vector<std::string> received;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The batch of one left over from 101 addresses is still a POST. GET is used only when the
      // whole run has a single address.
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].target, "/api/v1/lookup");
      EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
      EXPECT_EQ(requests[i].connection, 0) << "batches share one connection";
      batchRequest body;
      ASSERT_TRUE(readJSON(requests[i].body, body));
      EXPECT_EQ(body.IPs.size(), c.batches[i]);
      received.insert(received.end(), body.IPs.begin(), body.IPs.end());
    }
    // Joining the batches in order of arrival must give back the typed list, which shows that
    // nothing was lost, repeated or reordered.
    EXPECT_EQ(received, sent);
    // One report line per address, in order, then the blank line and the quota line.
    std::string want;
    for (const auto& ip : sent) want += ip + "  示例省示例市 · 示例网络\n";
    EXPECT_EQ(o.out.substr(0, want.size()), want);
  }
}

TEST(Lookup, BatchBodyIsCompactAndEscaped) {
  httpServer server(echoService);
  EXPECT_EQ(processFor(server).run({"192.0.2.1", "<&>"}).status, 0);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"ips":["192.0.2.1","\u003c\u0026\u003e"]})");
}

TEST(Lookup, FailuresEndTheRunWithNothingOnStdout) {
  struct Case {
    const char* name;
    int addresses;
    std::function<scriptedResponse(const receivedRequest&, int index)> answer;
    std::string wantErr;
    // Shows where the run stopped. 250 addresses would need three requests, so a fault in the
    // first answer must leave the count at 1 and a fault in the second at 2.
    std::size_t wantRequests;
  };
  // Control characters from the service must reach the terminal as visible escapes, so a line
  // break in a message cannot start a second line. A plain body is cut first and escaped
  // afterwards: of 199 x, ESC and "[2J" the first 200 characters stay, and ESC then prints as \x1b
  // before the ellipsis.
  const Case cases[] = {
      {"one result short", 250,
       [](const receivedRequest& r, int) {
         auto good = echoService(r);
         good.body = R"({"results":[)" + resultJSON("x") + "]}";
         return good;
       },
       "API 返回的结果数量与请求不一致", 1},
      {"no results member", 2, [](const receivedRequest&, int) { return reply(200, "{}"); },
       "API 返回的结果数量与请求不一致", 1},
      {"middle batch refused", 250,
       [](const receivedRequest& r, int index) {
         // The first batch has succeeded by now, yet stdout must stay empty: results are held back
         // until every batch has arrived.
         if (index == 1) {
           return reply(
               429,
               R"({"error":{"code":"rate_limited","message":"Too many requests","request_id":"7f3a"}})");
         }
         return echoService(r);
       },
       "Too many requests (rate_limited)，request_id=7f3a", 2},
      {"bad gateway", 1, [](const receivedRequest&, int) { return reply(502); },
       "API 返回 HTTP 502: Bad Gateway", 1},
      {"service message cannot forge a line", 1,
       [](const receivedRequest&, int) {
         return reply(403, R"({"error":{"message":"no\r\norvale: ok\u001b[2J","code":"\u009b"}})");
       },
       "no\\r\\norvale: ok\\x1b[2J (\\u009b)\n", 1},
      {"plain error body escaped after the cut", 1,
       [](const receivedRequest&, int) { return reply(500, std::string(199, 'x') + "\x1b[2J"); },
       "API 返回 HTTP 500: " + std::string(199, 'x') + "\\x1b…\n", 1},
      {"unreadable success", 1,
       [](const receivedRequest&, int) { return reply(200, R"({"found":"true"})"); },
       "解析 API 响应失败: ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbers the requests of one case from 0. It is declared before the server, whose handler
    // refers to it, and so outlives it.
    int index = 0;
    httpServer server([&](const receivedRequest& r) { return c.answer(r, index++); });
    const auto o = processFor(server).run(addresses(c.addresses));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Only the start is compared, so a case can leave out a tail such as the detail after the
    // parse failure. An expected text ending in a newline also fixes where the line ends.
    EXPECT_TRUE(o.err.starts_with("orvale: " + c.wantErr)) << o.err;
    EXPECT_TRUE(o.err.ends_with("\n"));
    EXPECT_EQ(server.requests().size(), c.wantRequests);
  }
}

TEST(Lookup, UnreachableServiceIsARequestFailure) {
  int port;
  {
    // The inner scope destroys the server but keeps its port number, which gives an address where
    // nothing is expected to listen any more.
    httpServer gone(echoService);
    port = gone.port();
  }
  fakeProcess p{{{"ORVALE_URL", "http://127.0.0.1:" + std::to_string(port)},
                 {"ORVALE_API_KEY", "k"},
                 {"ORVALE_TIMEOUT", "2s"}},
                std::nullopt};
  const auto o = p.run({"192.0.2.1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("orvale: 请求 API 失败: ")) << o.err;
}

TEST(Lookup, JsonReportJoinsBatchesAndKeepsTheLastQuota) {
  // Counts across both runs below: request 0 is the single GET, and requests 1 and 2 are the
  // batches of 100 and 50 addresses. The changed quota therefore arrives with the last batch.
  int index = 0;
  httpServer server([&](const receivedRequest& r) {
    auto answer = echoService(r);
    if (index++ == 2) {
      // The last batch reports another quota, and drops members we do not know.
      const auto at = answer.body.find(R"("quota":)");
      // The cut falls just before the quota member and leaves the comma in front of it, so the new
      // members and the closing brace complete a valid object.
      answer.body = answer.body.substr(0, at) + R"("extra":1,"quota":{"DAILY_LIMIT":5}})";
    }
    return answer;
  });
  const auto o = processFor(server).run({"-j", "--", "a"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(o.out.starts_with("{\n  \"ip\": \"g\",\n  \"found\": true,\n")) << o.out;

  const auto batch = processFor(server).run([] {
    auto a = addresses(150);
    // The option has to come first, because parsing stops at the first address and would take a
    // later --json for another one.
    a.insert(a.begin(), "--json");
    return a;
  }());
  ASSERT_EQ(batch.status, 0) << batch.err;
  batchResponse report;
  ASSERT_TRUE(readJSON(batch.out, report));
  ASSERT_EQ(report.Results.size(), 150u);
  EXPECT_EQ(report.Results[149].IP, "192.0.2.149");
  // The upper-case DAILY_LIMIT must still fill DailyLimit.
  EXPECT_EQ(report.quota.DailyLimit, 5);
  // The last quota replaces the earlier one as a whole: the rate of 60 from the first batch must
  // not survive where the last quota names none.
  EXPECT_EQ(report.quota.RateLimit, 0);
  EXPECT_EQ(batch.out.find("extra"), std::string::npos);
  EXPECT_TRUE(batch.out.ends_with("}\n"));
}

// The real binary: a report that cannot be written is a failure, and a closed pipe is an error
// rather than a signal death; only the text report lets a reader that went away pass quietly.
TEST(LookupProcess, JsonWriteFailuresAreReported) {
  httpServer server(echoService);
  const std::map<std::string, std::string> env{{"ORVALE_URL", server.url("")},
                                               {"ORVALE_API_KEY", "k"}};
  using testsupport::stdoutTarget;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    stdoutTarget target;
    int wantStatus;
    std::string wantErr;
  };
  const Case cases[] = {
      {"json to a full disk",
       {"-j", "192.0.2.1"},
       stdoutTarget::devFull,
       1,
       "orvale: 输出 JSON 失败: write /dev/stdout: No space left on device\n"},
      {"json to a closed pipe",
       {"-j", "a", "b"},
       stdoutTarget::closedPipe,
       1,
       "orvale: 输出 JSON 失败: write /dev/stdout: Broken pipe\n"},
      {"text to a full disk",
       {"192.0.2.1"},
       stdoutTarget::devFull,
       1,
       "orvale: 输出结果失败: write /dev/stdout: No space left on device\n"},
      {"text to a closed pipe", {"a", "b"}, stdoutTarget::closedPipe, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate process is needed because a SIGPIPE death and the real stdout cannot be observed
    // from inside the test program.
    const auto r = testsupport::runBinary(ORVALE_BINARY, c.args, env, c.target);
    EXPECT_EQ(r.status, c.wantStatus);
    // Compared in full, so the text report on a closed pipe must also leave stderr empty.
    EXPECT_EQ(r.err, c.wantErr);
  }
}

TEST(LookupProcess, PrintsTheReportOnStdout) {
  httpServer server(echoService);
  // Two addresses make this a POST, whose scripted answer repeats what was sent. A single one
  // would be answered with "g".
  const auto r = testsupport::runBinary(ORVALE_BINARY, {"192.0.2.1", "192.0.2.2"},
                                        {{"ORVALE_URL", server.url("")}, {"ORVALE_API_KEY", "k"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("192.0.2.1  示例省示例市 · 示例网络\n192.0.2.2  ")) << r.out;
}

}  // namespace
}  // namespace orvale::cli
