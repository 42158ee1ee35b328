// What the real orvale-server puts on the wire beyond the lookup itself: the challenge of a 401,
// the quota on a refusal, which address texts it takes, and the exposition of its metrics.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "child.h"
#include "wire/records.h"

namespace orvale::server::testsupport {
namespace {

// A server on an ephemeral loopback port with counters in memory, stopped when the test ends.
class server {
 public:
  explicit server(std::vector<std::string> args) {
    args.insert(args.begin(),
                {"--state", "memory", "--drain-grace", "0", "--listen", "127.0.0.1:0"});
    spawn(child_, ORVALE_SERVER_BINARY, args, {"ORVALE_SERVER_KEYS=key-a,key-b"});
    port_ = listeningPort(child_);
  }
  ~server() {
    if (child_.pid > 0) kill(child_.pid, SIGTERM);
    EXPECT_EQ(waitExit(child_), 0) << child_.errText;
  }
  int port() const { return port_; }
  const std::string& log() const { return child_.errText; }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    c.set_url_encode(false);  // targets go out exactly as written
    return c;
  }

 private:
  child child_;
  int port_ = -1;
};

httplib::Headers bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

// The error and the quota of an answer (a 429 carries both).
struct answer {
  int status = -1;
  cli::errorEnvelope error;
  cli::singleResponse single;
};

answer get(const server& s, const std::string& target, const httplib::Headers& headers) {
  auto c = s.client();
  const auto res = c.Get(target, headers);
  answer a;
  if (!res) return a;
  a.status = res->status;
  EXPECT_TRUE(cli::readJSON(res->body, a.error)) << res->body;
  EXPECT_TRUE(cli::readJSON(res->body, a.single)) << res->body;
  return a;
}

TEST(Protocol, UnauthorizedAnswersChallengeForABearerToken) {
  server s({});
  ASSERT_GT(s.port(), 0) << s.log();
  struct Case {
    const char* name;
    httplib::Headers headers;
    const char* challenge;
  };
  // Without a bearer token the client is told the scheme only; a token that is no key is
  // invalid_token.
  const Case cases[] = {
      {"no Authorization", {}, R"(Bearer realm="orvale")"},
      {"another scheme", {{"Authorization", "Basic a2V5LWE6"}}, R"(Bearer realm="orvale")"},
      {"empty token", {{"Authorization", "Bearer   "}}, R"(Bearer realm="orvale")"},
      {"unknown key", bearer("key-c"), R"(Bearer realm="orvale", error="invalid_token")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = s.client();
    const auto res = client.Get("/api/v1/lookup?ip=8.8.8.8", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->get_header_value("WWW-Authenticate"), c.challenge);
  }
  // Nothing else carries a challenge.
  auto client = s.client();
  const auto ok = client.Get("/api/v1/lookup?ip=8.8.8.8", bearer("key-a"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_FALSE(ok->has_header("WWW-Authenticate"));
}

TEST(Protocol, RefusalsByRateAndAllowanceCarryTheQuota) {
  server s({"--daily-limit", "2", "--rate-limit", "3"});
  ASSERT_GT(s.port(), 0) << s.log();
  struct Case {
    const char* key;
    const char* before;  // sent first: two lookups spend the allowance, three bad values the rate
    int times;
    int status;
    const char* code;
    std::int64_t used;
  };
  const Case cases[] = {
      {"key-a", "/api/v1/lookup?ip=8.8.8.8", 2, 200, "quota_exceeded", 2},
      // The rate counts refused content too; the refusal shows an allowance untouched.
      {"key-b", "/api/v1/lookup?ip=nope", 3, 400, "rate_limited", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    for (int i = 0; i < c.times; ++i) EXPECT_EQ(get(s, c.before, bearer(c.key)).status, c.status);
    const answer refused = get(s, "/api/v1/lookup?ip=8.8.8.8", bearer(c.key));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.error.Error.Code, c.code);
    const cli::Quota& q = refused.single.quota;
    EXPECT_EQ(q.DailyLimit, 2);
    EXPECT_EQ(q.Used, c.used);
    EXPECT_EQ(q.Remaining, 2 - c.used);
    EXPECT_EQ(q.RateLimit, 3);
    EXPECT_TRUE(std::regex_search(q.ResetAt, std::regex(R"(^\d{4}-\d\d-\d\d )"))) << q.ResetAt;
  }
}

TEST(Protocol, ZonesAreInterfaceNamesAndRefusedOnesAreNotCharged) {
  server s({});
  ASSERT_GT(s.port(), 0) << s.log();
  struct Case {
    const char* name;
    std::string ip;  // as it goes into the query
    int status;
  };
  const Case cases[] = {
      {"interface name", "fe80::1%25eth0", 200},
      {"interface number", "fe80::1%2512", 200},
      {"15 bytes", "fe80::1%25vlan-10.br_0abc", 200},
      {"16 bytes", "fe80::1%25vlan-10.br_0abcd", 400},
      {"a blank", "fe80::1%25eth%200", 400},
      {"invalid UTF-8", "fe80::1%25%FF%FE", 400},
      {"valid UTF-8", "fe80::1%25%E7%BD%91", 400},
      {"100 bytes", "fe80::1%25" + std::string(92, 'a'), 400},
  };
  std::int64_t charged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const answer a = get(s, "/api/v1/lookup?ip=" + c.ip, bearer("key-a"));
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(a.single.quota.Used, ++charged);
      EXPECT_EQ(a.single.result.IP.find("\xEF\xBF\xBD"), std::string::npos) << a.single.result.IP;
    } else {
      EXPECT_EQ(a.error.Error.Code, "invalid_ip");
    }
  }
  // The refused ones were not charged, in a batch neither.
  auto client = s.client();
  const auto batch = client.Post("/api/v1/lookup", bearer("key-a"),
                                 "{\"ips\":[\"8.8.8.8\",\"fe80::1%\xff\"]}", "application/json");
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 400);
  EXPECT_EQ(get(s, "/api/v1/lookup?ip=8.8.8.8", bearer("key-a")).single.quota.Used, charged + 1);
}

TEST(Protocol, HistogramBoundsAreWrittenShort) {
  server s({});
  ASSERT_GT(s.port(), 0) << s.log();
  auto client = s.client();
  ASSERT_TRUE(client.Get("/api/v1/lookup?ip=8.8.8.8", bearer("key-a")));
  const auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  std::vector<std::string> bounds;
  const std::regex bucket(R"re(orvale_server_request_duration_seconds_bucket\{le="([^"]*)"\})re");
  for (std::sregex_iterator it(res->body.begin(), res->body.end(), bucket), end; it != end; ++it) {
    bounds.push_back((*it)[1]);
  }
  const std::vector<std::string> want = {"0.0005", "0.001", "0.0025", "0.005", "0.01",
                                         "0.025",  "0.05",  "0.1",    "0.25",  "0.5",
                                         "1",      "2.5",   "+Inf"};
  EXPECT_EQ(bounds, want) << res->body;
}

}  // namespace
}  // namespace orvale::server::testsupport
