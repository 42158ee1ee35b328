// The service through real HTTP on loopback: an in-process server on an ephemeral port.
#include "server/http.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "server/handler.h"
#include "server/wire.h"
#include "shared_locator.h"
#include "wire/http_status.h"
#include "wire/records.h"

namespace orvale::server {
namespace {

constexpr const char* kKey = "test-key-1";
constexpr const char* kOtherKey = "test-key-2";

std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char chunk[16384];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

std::string batchBody(const std::vector<std::string>& ips) {
  return cli::writeJSON(cli::batchRequest{ips}, {});
}

httplib::Headers auth(const char* key = kKey) {
  return {{"Authorization", std::string("Bearer ") + key}};
}

struct serviceSettings {
  limitSettings limits;
  std::size_t maxBody = 64 * 1024;
};

// A running service (handler and HTTP layer, in this process, on an ephemeral port) and what
// it logged; stopped when the test ends.
class Running {
 public:
  Running(const addressLocator& locator, serviceSettings settings,
          std::unique_ptr<quotaStore> store = std::make_unique<memoryStore>())
      : log_(logFormat::json, [this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line.substr(0, line.size() - 1));  // without the line feed
        }) {
    auto data = std::make_shared<serviceData>();
    data->keys = keyring(settings.limits);
    data->keys.add(kKey);
    data->keys.add(kOtherKey);
    // The shared locator outlives every test; the service only borrows it.
    data->locator = std::shared_ptr<const addressLocator>(&locator, [](const addressLocator*) {});
    handler_ = std::make_unique<serviceHandler>(
        handlerSettings{.maxBody = settings.maxBody, .version = "test"}, data, std::move(store),
        metrics_);
    httpSettings h;
    h.listen = {{"127.0.0.1", 0}};
    h.maxBody = settings.maxBody;
    h.threads = 2;
    auto s = httpService::open(h, *handler_, metrics_, log_);
    EXPECT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    const std::string url = server_->urls().front();
    port_ = std::atoi(url.substr(url.rfind(':') + 1).c_str());
    EXPECT_TRUE(server_->start());
  }
  ~Running() { server_->stop(); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    c.set_decompress(false);  // the tests look at what went over the wire
    c.set_url_encode(false);  // and send their targets exactly as written
    return c;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::string metrics() const { return metrics_.exposition("test"); }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  metricsRegistry metrics_;
  logWriter log_;
  std::unique_ptr<serviceHandler> handler_;
  std::unique_ptr<httpService> server_;
  int port_ = 0;
};

class ServiceTest : public sharedLocator {
 protected:
  static serviceSettings defaults() { return {}; }
};

cli::singleResponse readSingle(const httplib::Result& res) {
  cli::singleResponse out;
  EXPECT_TRUE(res);
  if (!res) return out;
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  auto st = cli::readJSON(res->body, out);
  EXPECT_TRUE(st) << res->body;
  return out;
}

cli::errorDetail readError(const httplib::Result& res, int status) {
  cli::errorEnvelope e;
  EXPECT_TRUE(res);
  if (!res) return e.Error;
  EXPECT_EQ(res->status, status) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(cli::readJSON(res->body, e)) << res->body;
  EXPECT_FALSE(e.Error.Message.empty());
  EXPECT_TRUE(std::regex_match(e.Error.RequestID, std::regex("[0-9a-f]{16}"))) << e.Error.RequestID;
  EXPECT_EQ(res->get_header_value("X-Request-Id"), e.Error.RequestID);
  return e.Error;
}

TEST(QueryParameter, DecodesLikeAFormAndTakesTheFirst) {
  struct Case {
    const char* target;
    const char* want;  // nullptr: absent
  };
  const Case cases[] = {
      {"/api/v1/lookup?ip=8.8.8.8", "8.8.8.8"},
      {"/api/v1/lookup?ip=2001%3Adb8%3A%3A1", "2001:db8::1"},
      {"/api/v1/lookup?ip=+a+b+", " a b "},
      {"/api/v1/lookup?ip=%2B", "+"},
      {"/api/v1/lookup?ip=fe80%3A%3A1%25eth0", "fe80::1%eth0"},
      {"/api/v1/lookup?ip=50%", "50%"},
      {"/api/v1/lookup?x=1&ip=1.2.3.4&ip=5.6.7.8", "1.2.3.4"},
      {"/api/v1/lookup?%69p=9.9.9.9", "9.9.9.9"},
      {"/api/v1/lookup?ip=", ""},
      {"/api/v1/lookup?ip", ""},
      {"/api/v1/lookup?ipx=1", nullptr},
      {"/api/v1/lookup", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto got = queryParameter(c.target, "ip");
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ServiceTest, SingleLookupOfRealReservedAndUnknownAddresses) {
  Running server(*locator_, defaults());
  auto c = server.client();

  const auto google = readSingle(c.Get("/api/v1/lookup?ip=8.8.8.8", auth()));
  EXPECT_EQ(google.result.IP, "8.8.8.8");
  EXPECT_TRUE(google.result.Found);
  EXPECT_FALSE(google.result.Reserved);
  EXPECT_EQ(google.result.Country, "美国");
  EXPECT_EQ(google.result.Location, "美国");
  EXPECT_NE(google.result.ISP.find("GOOGLE"), std::string::npos);
  EXPECT_EQ(google.quota.DailyLimit, 10000);
  EXPECT_EQ(google.quota.Used, 1);
  EXPECT_EQ(google.quota.Remaining, 9999);
  EXPECT_EQ(google.quota.RateLimit, 600);
  EXPECT_TRUE(
      std::regex_match(google.quota.ResetAt, std::regex(R"(\d{4}-\d\d-\d\d 00:00 [+-]\d\d:\d\d)")))
      << google.quota.ResetAt;

  // Percent-decoded; the answer names the address as it was sent (one with blanks around it,
  // "+" included, is refused: see the failures).
  const auto v6 = readSingle(c.Get("/api/v1/lookup?ip=2001%3A4860%3A4860%3A%3A8888", auth()));
  EXPECT_EQ(v6.result.IP, "2001:4860:4860::8888");
  EXPECT_EQ(v6.result.Country, "美国");

  const auto priv = readSingle(c.Get("/api/v1/lookup?ip=192.168.1.1", auth()));
  EXPECT_TRUE(priv.result.Reserved);
  EXPECT_FALSE(priv.result.Found);
  EXPECT_EQ(priv.result.Category, "私有地址");

  const auto unknown = readSingle(c.Get("/api/v1/lookup?ip=4000::1", auth()));
  EXPECT_FALSE(unknown.result.Found);
  EXPECT_FALSE(unknown.result.Reserved);
  EXPECT_EQ(unknown.quota.Used, 4);
}

TEST_F(ServiceTest, BatchKeepsTheRequestOrder) {
  Running server(*locator_, defaults());
  auto c = server.client();
  const std::vector<std::string> ips = {"1.1.1.1", "4000::1", "::1", "2001:db8::1", "8.8.8.8"};
  auto res = c.Post("/api/v1/lookup", auth(), batchBody(ips), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  cli::batchResponse b;
  ASSERT_TRUE(cli::readJSON(res->body, b)) << res->body;
  ASSERT_EQ(b.Results.size(), ips.size());
  for (std::size_t i = 0; i < ips.size(); ++i) EXPECT_EQ(b.Results[i].IP, ips[i]);
  EXPECT_TRUE(b.Results[0].Found);
  EXPECT_FALSE(b.Results[1].Found);
  EXPECT_FALSE(b.Results[1].Reserved);
  EXPECT_EQ(b.Results[2].Category, "回环地址");
  EXPECT_EQ(b.Results[3].Category, "文档地址");
  EXPECT_NE(b.Results[4].ISP.find("GOOGLE"), std::string::npos);
  EXPECT_EQ(b.quota.Used, 5);  // counted per address, not per request
}

// Something that is not an address is the caller's error, never a charged "not found": the
// request is refused whole, the message names the first bad value and where it stands, and the
// refusal is counted.
TEST_F(ServiceTest, NonAddressesAreRefusedUnchargedAndCounted) {
  Running server(*locator_, defaults());
  struct Case {
    const char* name;
    std::vector<std::string> ips;  // one value goes as a GET
    std::string message;
  };
  const Case cases[] = {
      {"one octet too big", {"8.8.8.888"}, "不是有效的 IP 地址: \"8.8.8.888\""},
      {"a name", {"example.com"}, "不是有效的 IP 地址: \"example.com\""},
      {"empty", {""}, "不是有效的 IP 地址: \"\""},
      {"an option in a batch", {"8.8.8.8", "--json"}, "第 2 个地址不是有效的 IP 地址: \"--json\""},
      {"the first of two",
       {"8.8.8.8", "1.1.1.1", "8.8.8.888", "nope"},
       "第 3 个地址不是有效的 IP 地址: \"8.8.8.888\""},
      {"an empty zone", {"fe80::1%", "8.8.8.8"}, "第 1 个地址不是有效的 IP 地址: \"fe80::1%\""},
      {"blanks around one in a batch",
       {"8.8.8.8", " 1.1.1.1"},
       "第 2 个地址不是有效的 IP 地址: \" 1.1.1.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.client();
    const auto res = c.ips.size() == 1 ? client.Get("/api/v1/lookup?ip=" + c.ips[0], auth())
                                       : client.Post("/api/v1/lookup", auth(), batchBody(c.ips),
                                                     "application/json");
    const auto e = readError(res, 400);
    EXPECT_EQ(e.Code, "invalid_ip");
    EXPECT_EQ(e.Message, c.message);
  }
  // Nothing was charged; reserved, unlisted and zoned addresses are still answered.
  auto c = server.client();
  auto res = c.Post("/api/v1/lookup", auth(), batchBody({"192.168.1.1", "4000::1", "fe80::1%eth0"}),
                    "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  cli::batchResponse b;
  ASSERT_TRUE(cli::readJSON(res->body, b)) << res->body;
  EXPECT_EQ(b.quota.Used, 3);
  EXPECT_NE(server.metrics().find("\norvale_server_invalid_ip_total 7\n"), std::string::npos)
      << server.metrics();
}

TEST_F(ServiceTest, EveryFailureIsAnEnvelopeWithItsStatusAndCode) {
  serviceSettings s = defaults();
  s.maxBody = 2048;
  Running server(*locator_, s);
  std::vector<std::string> tooMany(101, "8.8.8.8");
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"no key", "GET", "/api/v1/lookup?ip=8.8.8.8", {}, "", 401, "unauthorized"},
      {"unknown key", "GET", "/api/v1/lookup?ip=8.8.8.8", auth("nope"), "", 401, "unauthorized"},
      {"other scheme",
       "GET",
       "/api/v1/lookup?ip=8.8.8.8",
       {{"Authorization", std::string("Basic ") + kKey}},
       "",
       401,
       "unauthorized"},
      {"no ip parameter", "GET", "/api/v1/lookup", auth(), "", 400, "bad_request"},
      {"not an address", "GET", "/api/v1/lookup?ip=example.com", auth(), "", 400, "invalid_ip"},
      {"empty address", "GET", "/api/v1/lookup?ip=", auth(), "", 400, "invalid_ip"},
      {"blanks around the address", "GET", "/api/v1/lookup?ip=+8.8.8.8%09", auth(), "", 400,
       "invalid_ip"},
      {"malformed JSON", "POST", "/api/v1/lookup", auth(), "{\"ips\":[\"8.8.8.8\"", 400,
       "bad_request"},
      {"trailing garbage", "POST", "/api/v1/lookup", auth(), "{\"ips\":[]} x", 400, "bad_request"},
      {"wrong kind", "POST", "/api/v1/lookup", auth(), "{\"ips\":[8]}", 400, "bad_request"},
      {"no addresses", "POST", "/api/v1/lookup", auth(), "{\"ips\":[]}", 400, "bad_request"},
      {"no ips member", "POST", "/api/v1/lookup", auth(), "{}", 400, "bad_request"},
      {"empty body", "POST", "/api/v1/lookup", auth(), "", 400, "bad_request"},
      {"101 addresses", "POST", "/api/v1/lookup", auth(), "", 400, "bad_request"},
      {"body over the limit", "POST", "/api/v1/lookup", auth(), std::string(4096, ' '), 413,
       "payload_too_large"},
      {"unknown path", "GET", "/api/v2/lookup?ip=8.8.8.8", auth(), "", 404, "not_found"},
      {"root", "GET", "/", {}, "", 404, "not_found"},
      {"long unknown path", "GET", "/" + std::string(250, 'x'), {}, "", 404, "not_found"},
      {"PUT", "PUT", "/api/v1/lookup", auth(), "{}", 405, "method_not_allowed"},
      {"DELETE", "DELETE", "/api/v1/lookup", auth(), "", 405, "method_not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = server.client();
    std::string body = c.body;
    if (std::string_view(c.name) == "101 addresses") body = batchBody(tooMany);
    httplib::Result res =
        c.method == "GET"    ? client.Get(c.path.c_str(), c.headers)
        : c.method == "POST" ? client.Post(c.path.c_str(), c.headers, body, "application/json")
        : c.method == "PUT"  ? client.Put(c.path.c_str(), c.headers, body, "application/json")
                             : client.Delete(c.path.c_str(), c.headers);
    const auto e = readError(res, c.status);
    EXPECT_EQ(e.Code, c.code);
    // Answers to anybody stay small, whatever the request echoes.
    EXPECT_LE(res->body.size(), 256u) << res->body;
    EXPECT_EQ(res->reason, cli::reasonPhrase(c.status));  // the client's table, on the wire
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD, POST");
    }
  }
}

TEST_F(ServiceTest, DailyAllowanceIsCountedPerAddressAndRefusedWhole) {
  serviceSettings s = defaults();
  s.limits.dailyLimit = 5;
  Running server(*locator_, s);
  auto c = server.client();
  auto three = c.Post("/api/v1/lookup", auth(), batchBody({"8.8.8.8", "1.1.1.1", "9.9.9.9"}),
                      "application/json");
  ASSERT_TRUE(three);
  cli::batchResponse b;
  ASSERT_TRUE(cli::readJSON(three->body, b));
  EXPECT_EQ(b.quota.Used, 3);
  EXPECT_EQ(b.quota.Remaining, 2);

  // Three more do not fit into the two left: refused, and nothing is charged.
  auto over = c.Post("/api/v1/lookup", auth(), batchBody({"8.8.8.8", "8.8.4.4", "1.0.0.1"}),
                     "application/json");
  EXPECT_EQ(readError(over, 429).Code, "quota_exceeded");
  EXPECT_GT(std::atoi(over->get_header_value("Retry-After").c_str()), 0);

  EXPECT_EQ(readSingle(c.Get("/api/v1/lookup?ip=8.8.8.8", auth())).quota.Remaining, 1);
  EXPECT_EQ(readSingle(c.Get("/api/v1/lookup?ip=8.8.8.8", auth())).quota.Remaining, 0);
  EXPECT_EQ(readError(c.Get("/api/v1/lookup?ip=8.8.8.8", auth()), 429).Code, "quota_exceeded");
  // Each key has its own allowance.
  EXPECT_EQ(readSingle(c.Get("/api/v1/lookup?ip=8.8.8.8", auth(kOtherKey))).quota.Used, 1);
}

TEST_F(ServiceTest, RateLimitCountsRequestsPerKey) {
  serviceSettings s = defaults();
  s.limits.rateLimit = 2;
  s.limits.dailyLimit = 0;
  Running server(*locator_, s);
  auto c = server.client();
  const auto first = readSingle(c.Get("/api/v1/lookup?ip=8.8.8.8", auth()));
  EXPECT_EQ(first.quota.RateLimit, 2);
  EXPECT_EQ(first.quota.DailyLimit, 0);
  readSingle(c.Get("/api/v1/lookup?ip=8.8.8.8", auth()));
  auto third = c.Get("/api/v1/lookup?ip=8.8.8.8", auth());
  EXPECT_EQ(readError(third, 429).Code, "rate_limited");
  EXPECT_GT(std::atoi(third->get_header_value("Retry-After").c_str()), 0);
  readSingle(c.Get("/api/v1/lookup?ip=8.8.8.8", auth(kOtherKey)));
  // The rate is checked before the content: a malformed request counts, and past the rate it
  // is refused as such.
  EXPECT_EQ(readError(c.Get("/api/v1/lookup?ip=nonsense", auth(kOtherKey)), 400).Code,
            "invalid_ip");
  EXPECT_EQ(readError(c.Get("/api/v1/lookup?ip=nonsense", auth(kOtherKey)), 429).Code,
            "rate_limited");
}

// HEAD is metered as GET is: otherwise it would be a free lookup whose length tells the answer.
TEST_F(ServiceTest, HeadIsChargedAndCountedLikeGet) {
  serviceSettings s = defaults();
  s.limits.dailyLimit = 2;
  s.limits.rateLimit = 3;
  Running server(*locator_, s);
  auto c = server.client();
  auto head = c.Head("/api/v1/lookup?ip=8.8.8.8", auth());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto get = c.Get("/api/v1/lookup?ip=8.8.8.8", auth());
  EXPECT_EQ(readSingle(get).quota.Used, 2);  // the HEAD's address and this one
  auto spent = c.Head("/api/v1/lookup?ip=8.8.8.8", auth());
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 429);
  // HEAD, GET, HEAD: the minute's three requests.
  EXPECT_EQ(readError(c.Get("/api/v1/lookup?ip=8.8.8.8", auth()), 429).Code, "rate_limited");
}

// GET /api/v1/quota charges nothing and counts against the rate; every answer's rate headers
// count down the minute and the day, the day's as the quota member does.
TEST_F(ServiceTest, QuotaEndpointAndRateHeadersCountDown) {
  serviceSettings s = defaults();
  s.limits.dailyLimit = 5;
  s.limits.rateLimit = 3;
  Running server(*locator_, s);
  auto c = server.client();
  const std::regex current(R"re("minute";r=(\d+);t=(\d+), "day";r=(\d+);t=(\d+))re");
  struct Step {
    const char* path;
    int status;
    std::int64_t used;  // the quota member's
    int minuteLeft, dayLeft;
  };
  const Step steps[] = {
      {"/api/v1/quota", 200, 0, 2, 5},
      {"/api/v1/lookup?ip=8.8.8.8", 200, 1, 1, 4},
      {"/api/v1/quota", 200, 1, 0, 4},
      {"/api/v1/quota", 429, 1, 0, 4},  // the minute is spent
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.path);
    auto res = c.Get(step.path, auth());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, step.status) << res->body;
    EXPECT_EQ(res->get_header_value("RateLimit-Policy"),
              R"("minute";q=3;w=60, "day";q=5;w=86400;qu="addresses")");
    std::smatch m;
    const std::string got = res->get_header_value("RateLimit");
    ASSERT_TRUE(std::regex_match(got, m, current)) << got;
    EXPECT_EQ(std::stoi(m[1]), step.minuteLeft);
    EXPECT_LE(std::stoi(m[2]), 60);
    EXPECT_EQ(std::stoi(m[3]), step.dayLeft);
    EXPECT_GT(std::stoi(m[4]), 0);
    EXPECT_LE(std::stoi(m[4]), 86400);
    cli::batchResponse quotaOnly;  // {"quota": …} reads as a batch answer without results
    ASSERT_TRUE(cli::readJSON(res->body, quotaOnly)) << res->body;
    EXPECT_EQ(quotaOnly.quota.Used, step.used);
    EXPECT_EQ(quotaOnly.quota.Remaining, step.dayLeft);
    if (step.status == 429) {
      EXPECT_GT(std::atoi(res->get_header_value("Retry-After").c_str()), 0);
    }
  }
  auto post = c.Post("/api/v1/quota", auth(), "{}", "application/json");
  EXPECT_EQ(readError(post, 405).Code, "method_not_allowed");
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  EXPECT_EQ(readError(c.Get("/api/v1/quota"), 401).Code, "unauthorized");
}

TEST_F(ServiceTest, CompressesLargeAnswersForClientsThatAcceptGzip) {
  Running server(*locator_, defaults());
  auto c = server.client();
  const std::string body = batchBody(std::vector<std::string>(100, "8.8.8.8"));

  auto plain = c.Post("/api/v1/lookup", auth(), body, "application/json");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));

  auto headers = auth();
  headers.emplace("Accept-Encoding", "br;q=0, GZIP");
  auto packed = c.Post("/api/v1/lookup", headers, body, "application/json");
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->status, 200);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "gzip");
  EXPECT_LT(packed->body.size(), plain->body.size() / 5);
  const std::string unpacked = gunzip(packed->body);
  cli::batchResponse b;
  ASSERT_TRUE(cli::readJSON(unpacked, b)) << unpacked.substr(0, 200);
  EXPECT_EQ(b.Results.size(), 100u);

  // Small answers are not worth it, and q=0 refuses gzip.
  auto small = c.Get("/api/v1/lookup?ip=8.8.8.8", headers);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->has_header("Content-Encoding"));
  auto refused = auth();
  refused.emplace("Accept-Encoding", "gzip;q=0");
  auto big = c.Post("/api/v1/lookup", refused, body, "application/json");
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->has_header("Content-Encoding"));

  EXPECT_TRUE(acceptsGzip("deflate, gzip;q=0.5"));
  EXPECT_TRUE(acceptsGzip("*"));
  EXPECT_FALSE(acceptsGzip("deflate, br"));
  EXPECT_FALSE(acceptsGzip("gzip;q=0.000"));
  EXPECT_FALSE(acceptsGzip("gzipped"));
  // "*" stands only for codings not named: a refused gzip stays refused, in either order.
  EXPECT_FALSE(acceptsGzip("gzip;q=0, *"));
  EXPECT_FALSE(acceptsGzip("*, gzip;q=0"));
  EXPECT_TRUE(acceptsGzip("*;q=0, gzip"));
  EXPECT_FALSE(acceptsGzip("*;q=0"));
}

TEST_F(ServiceTest, ConcurrentBatchesGetTheSameAnswers) {
  serviceSettings s = defaults();
  s.limits.dailyLimit = 0;
  s.limits.rateLimit = 0;
  Running server(*locator_, s);
  std::vector<std::string> ips;
  for (int i = 0; i < 100; ++i) {
    ips.push_back(i % 2 ? "2a00:1450:4001::" + std::to_string(i)
                        : std::to_string(i + 1) + ".8." + std::to_string(i * 3) + ".1");
  }
  const std::string body = batchBody(ips);
  auto first = server.client().Post("/api/v1/lookup", auth(), body, "application/json");
  ASSERT_TRUE(first);
  cli::batchResponse want;
  ASSERT_TRUE(cli::readJSON(first->body, want));
  want.quota = {};  // "used" grows with every batch; the results must not change
  const std::string wantText = cli::writeJSON(want, {});

  // More threads than the locator has database handles, so lookups contend for them.
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      auto c = server.client();
      for (int i = 0; i < 15; ++i) {
        auto res = c.Post("/api/v1/lookup", auth(), body, "application/json");
        cli::batchResponse got;
        if (!res || !cli::readJSON(res->body, got)) continue;
        got.quota = {};
        if (cli::writeJSON(got, {}) == wantText) ++same;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 6 * 15);
}

TEST_F(ServiceTest, KeepsTheConnectionAndLogsEachRequestWithoutKeyOrQuery) {
  Running server(*locator_, defaults());
  {
    auto c = server.client();
    c.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) readSingle(c.Get("/api/v1/lookup?ip=203.0.113.9", auth()));
    c.Post("/api/v1/lookup", auth(), batchBody({"8.8.8.8", "1.1.1.1"}), "application/json");
    c.Get("/api/v1/lookup?ip=8.8.8.8", auth("wrong-key"));
  }
  // The answers are sent before their log lines are written: wait for the last.
  for (int i = 0; i < 100 && server.log().size() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto log = server.log();
  ASSERT_EQ(log.size(), 5u);
  const std::regex line(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"info","event":"request",)re"
      R"re("method":"(GET|POST)","path":"/api/v1/lookup","status":(\d{3}),"bytes":\d+,)re"
      R"re("duration_us":\d+,"request_id":"[0-9a-f]{16}","protocol":"HTTP/1.1",)re"
      R"re((?:"key":"(key:1)",)?"peer":"(127\.0\.0\.1:\d+)","addresses":(\d+)\})re");
  std::string peer;
  const char* want[][2] = {{"200", "1"}, {"200", "1"}, {"200", "1"}, {"200", "2"}, {"401", "0"}};
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(log[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(log[i], m, line));
    if (i == 0) peer = m[4];
    EXPECT_EQ(m[4], peer);  // one kept-alive connection: the same client port throughout
    EXPECT_EQ(m[2], want[i][0]);
    EXPECT_EQ(m[5], want[i][1]);
    EXPECT_EQ(m[3].matched, i < 4);  // the key is named by its place, and only when valid
    EXPECT_EQ(log[i].find("test-key"), std::string::npos);
    EXPECT_EQ(log[i].find("wrong-key"), std::string::npos);
    EXPECT_EQ(log[i].find("203.0.113"), std::string::npos);
  }
}

// A queued log whose reader is stuck: lines wait up to the bound, which counts the lines being
// written too, those past it are dropped and counted, and once the reader moves again everything
// kept comes out in order with a line that says how many were lost.
// A store that takes calls and never answers them, as one stuck in I/O would.
class silentStore : public quotaStore {
 public:
  void submit(quotaCall, quotaDone done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    unanswered_.push_back(std::move(done));
  }
  void refund(const quotaCall&) override {}
  std::string describe() const override { return "silent"; }
  std::string dayZone() const override { return "Etc/UTC"; }

 private:
  std::mutex mutex_;
  std::vector<quotaDone> unanswered_;
};

// The service answers 503 on its own when the store does not, at the deadline and grace, on the
// loop's monotonic timer; one request after another, as the timer is armed for each.
TEST_F(ServiceTest, AStoreThatNeverAnswersGets503AtItsDeadline) {
  Running s(*locator_, defaults(), std::make_unique<silentStore>());
  auto c = s.client();
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto asked = std::chrono::steady_clock::now();
    auto res = c.Get("/api/v1/lookup?ip=8.8.8.8", auth());
    const auto took = std::chrono::steady_clock::now() - asked;
    readError(res, 503);
    EXPECT_GE(took, kQuotaDeadline + kQuotaGrace);
    EXPECT_LT(took, kQuotaDeadline + kQuotaGrace + std::chrono::seconds(1));
  }
}

TEST(QueuedLog, DropsPastItsBoundAndSaysSo) {
  std::mutex m;
  std::condition_variable cv;
  bool stuck = true, entered = false;
  std::string written;
  std::atomic<int> dropped{0};
  {
    logWriter log(logFormat::text, [&](std::string_view lines) {
      std::unique_lock lock(m);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !stuck; });
      written += lines;
    });
    ASSERT_TRUE(log.startQueue(1000, [&] { ++dropped; }));
    // The first line is taken by the writer, which then waits on the reader; the next ones queue.
    log.event("info", "test", "first");
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return entered; });
    }
    for (int i = 0; i < 40; ++i) {
      log.event("info", "test", "line " + std::to_string(i) + " " + std::string(80, 'x'));
    }
    EXPECT_GT(dropped.load(), 20);
    EXPECT_LT(dropped.load(), 40);
    {
      std::lock_guard lock(m);
      stuck = false;
    }
    cv.notify_all();
  }  // the writer writes what waits before it stops
  // Whatever got in is whole, in order, and the loss is told after it.
  std::istringstream in(written);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  ASSERT_GE(got.size(), 3u) << written;
  EXPECT_NE(got.front().find("first"), std::string::npos);
  int last = -1;
  for (std::size_t i = 1; i + 1 < got.size(); ++i) {
    const auto at = got[i].find("line ");
    ASSERT_NE(at, std::string::npos) << got[i];
    const int n = std::stoi(got[i].substr(at + 5));
    EXPECT_GT(n, last);
    last = n;
    EXPECT_TRUE(got[i].ends_with(std::string(80, 'x')));
  }
  EXPECT_EQ(static_cast<int>(got.size()) - 2 + dropped.load(), 40) << written;
  std::size_t held = 0;  // what was in memory at once: all but the warning, written later
  for (std::size_t i = 0; i + 1 < got.size(); ++i) held += got[i].size() + 1;
  EXPECT_LE(held, 1000u);
  EXPECT_NE(got.back().find("已丢弃 " + std::to_string(dropped.load()) + " 行"), std::string::npos)
      << got.back();
}

// A text line is split at its blanks by whoever reads it: no request value may add, drop or
// shift a field.
TEST(TextLog, RequestValuesCannotForgeFields) {
  std::string out;
  logWriter log(logFormat::text, [&](std::string_view line) { out = line; });
  const struct {
    std::string method, path;
  } cases[] = {
      {"GET 200", "/x 200 100 1.000ms 0123456789abcdef key=deadbeef"},
      {"", ""},
      {"GET", "/%20 /\t\n"},
      {"GET", "/\xff\xc3(\xe4\xb8"},  // not UTF-8: the journal would keep the line as binary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    requestLog r;
    r.method = c.method;
    r.path = c.path;
    r.status = 401;
    r.requestID = "00000000000000aa";
    r.protocol = "HTTP/2";
    r.peer = "127.0.0.1:5";
    log.request(r);
    ASSERT_TRUE(out.ends_with("\n"));
    std::vector<std::string> fields;
    std::istringstream in(out.substr(0, out.size() - 1));
    for (std::string f; std::getline(in, f, ' ');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 10u) << out;
    EXPECT_EQ(fields[5], "401");
    EXPECT_EQ(fields[9], "00000000000000aa");
    for (const auto& f : fields) EXPECT_FALSE(f.starts_with("key=")) << out;
    EXPECT_EQ(out.find('\t'), std::string::npos);
    for (std::size_t i = 0; i < out.size();) {
      const auto r = cli::decodeRune(out, i);
      ASSERT_TRUE(r.valid) << out;
      i += r.size;
    }
  }
  EXPECT_NE(out.find(" /%FF%C3(%E4%B8 "), std::string::npos) << out;
}

}  // namespace
}  // namespace orvale::server
