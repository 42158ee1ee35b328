#include "client/redirect.h"

#include <gtest/gtest.h>

#include <string>

namespace orvale::cli {
namespace {

hopAddress at(std::string scheme, std::string host, int port = 0) {
  if (port == 0) port = scheme == "https" ? 443 : 80;
  const std::string url = scheme + "://" + host + ":" + std::to_string(port) + "/";
  return hopAddress{url, scheme, host, port, host};
}

TEST(Redirect, RedirectStatusesAndCredentialNames) {
  for (int status : {301, 302, 303, 307, 308}) EXPECT_TRUE(isRedirectStatus(status)) << status;
  for (int status : {200, 300, 304, 305, 306, 309})
    EXPECT_FALSE(isRedirectStatus(status)) << status;
  for (const char* name : {"authorization", "WWW-Authenticate", "cookie", "Cookie2",
                           "proxy-authorization", "Proxy-Authenticate"}) {
    EXPECT_TRUE(isCredentialHeader(name)) << name;
  }
  for (const char* name : {"Authorization2", "Set-Cookie", "X-Api-Key", ""}) {
    EXPECT_FALSE(isCredentialHeader(name)) << name;
  }
}

TEST(Redirect, SameSiteIsTheNameOrItsSubdomainsOnAnyPort) {
  struct Case {
    hopAddress first;
    hopAddress next;
    bool want;
  };
  const Case cases[] = {
      {at("https", "example.com"), at("https", "example.com", 8443), true},
      {at("https", "example.com"), at("http", "api.example.com"), true},
      {at("https", "example.com"), at("https", "badexample.com"), false},
      {at("https", "api.example.com"), at("https", "example.com"), false},
      {at("https", "example.com"), at("https", "example.com.evil"), false},
      {at("http", "127.0.0.1"), at("http", "127.0.0.1", 8080), true},
      {at("http", "::1"), at("http", "fe80::1%eth0"), false},  // IPv6 has no subdomains
      {at("http", "0.0.1"), at("http", "::ffff:10.0.0.1"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.host + " -> " + c.next.host);
    EXPECT_EQ(sameSite(c.first, c.next), c.want);
  }
}

// A POST with credentials, body headers and one plain header, redirected along a chain.
TEST(Redirect, NextHopCarriesMethodBodyHeadersAndReferer) {
  const std::string body = "[\"a\"]";
  const headerFields sent = {{"Authorization", "Bearer k"},
                             {"Content-Type", "application/json"},
                             {"Accept", "application/json"}};
  struct Step {
    int status;
    hopAddress target;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string wantMethod;
    bool wantBody;
    std::vector<std::string> wantHeaders;  // names, in order
    bool wantReferer;
  };
  const hopAddress start = at("https", "example.com");
  const Case cases[] = {
      {"307 keeps everything",
       {{307, at("https", "example.com", 8443)}},
       "POST",
       true,
       {"Authorization", "Content-Type", "Accept"},
       true},
      {"308 to a subdomain keeps everything",
       {{308, at("https", "api.example.com")}},
       "POST",
       true,
       {"Authorization", "Content-Type", "Accept"},
       true},
      {"303 drops body and body headers",
       {{303, at("https", "example.com")}},
       "GET",
       false,
       {"Authorization", "Accept"},
       true},
      {"body stays dropped after a later 307",
       {{302, at("https", "example.com")}, {307, at("https", "example.com")}},
       "GET",
       false,
       {"Authorization", "Accept"},
       true},
      {"another site drops credentials",
       {{307, at("https", "other.example")}},
       "POST",
       true,
       {"Content-Type", "Accept"},
       true},
      {"credentials are not restored on the way back",
       {{307, at("https", "other.example")}, {307, at("https", "example.com")}},
       "POST",
       true,
       {"Content-Type", "Accept"},
       true},
      {"https to http on the same name drops credentials and Referer",
       {{307, at("http", "example.com")}},
       "POST",
       true,
       {"Content-Type", "Accept"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    redirectChain chain{.first = start};
    hop current{.where = start, .method = "POST", .body = &body, .headers = sent, .referer = {}};
    std::string previousURL;
    for (const auto& step : c.steps) {
      previousURL = current.where.url;
      current = nextHop(current, step.status, step.target, chain);
      EXPECT_EQ(current.where.url, step.target.url);
    }
    EXPECT_EQ(current.method, c.wantMethod);
    EXPECT_EQ(current.body != nullptr, c.wantBody);
    std::vector<std::string> names;
    for (const auto& kv : current.headers) names.push_back(kv.first);
    EXPECT_EQ(names, c.wantHeaders);
    EXPECT_EQ(current.referer, c.wantReferer ? previousURL : "");
  }
}

}  // namespace
}  // namespace orvale::cli
