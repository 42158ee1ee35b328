#include "client/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orvale::cli {
namespace {

getenvFunc envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProxySettingsFromEnv, UpperCaseFirstAndFirstNonEmptyWins) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    proxySettings want;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"upper case only",
       {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"NO_PROXY", "a"}},
       {"h:1", "s:2", "a", false}},
      {"lower case only",
       {{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"no_proxy", "a"}},
       {"h:1", "s:2", "a", false}},
      {"upper case wins over lower case",
       {{"HTTP_PROXY", "H"},
        {"http_proxy", "h"},
        {"HTTPS_PROXY", "S"},
        {"https_proxy", "s"},
        {"NO_PROXY", "N"},
        {"no_proxy", "n"}},
       {"H", "S", "N", false}},
      {"empty upper case falls back to lower case",
       {{"HTTP_PROXY", ""}, {"http_proxy", "h"}, {"NO_PROXY", ""}, {"no_proxy", "n"}},
       {"h", "", "n", false}},
      {"https never falls back to the http proxy", {{"HTTP_PROXY", "h"}}, {"h", "", "", false}},
      {"CGI when REQUEST_METHOD is set", {{"REQUEST_METHOD", "GET"}}, {"", "", "", true}},
      {"empty REQUEST_METHOD is no CGI", {{"REQUEST_METHOD", ""}}, {"", "", "", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const proxySettings got = proxySettingsFromEnv(envOf(c.env));
    EXPECT_EQ(got.httpProxy, c.want.httpProxy);
    EXPECT_EQ(got.httpsProxy, c.want.httpsProxy);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
    EXPECT_EQ(got.cgi, c.want.cgi);
  }
}

// The proxy that a request to scheme://example.com goes through, for one proxy value.
std::string proxyOf(std::string_view value, std::string_view scheme = "http") {
  proxySettings s;
  s.httpProxy = value;
  s.httpsProxy = value;
  const auto got = proxyFor(readProxyRules(s), scheme, "example.com", scheme == "https" ? 443 : 80);
  EXPECT_TRUE(got.has_value());
  return got.value_or("<error>");
}

TEST(ProxyFor, SpellsOutSchemeAndPortOfTheProxy) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128"},
      {"http://proxy", "http://proxy:80"},
      {"https://proxy", "https://proxy:443"},
      {"https://proxy:8443", "https://proxy:8443"},
      {"socks5://proxy", "socks5h://proxy:1080"},
      {"socks5h://proxy:9050", "socks5h://proxy:9050"},
      {"SOCKS5://proxy:1", "socks5h://proxy:1"},
      {"HTTP://Proxy.Example:3128", "http://Proxy.Example:3128"},
      {"proxy", "http://proxy:80"},
      {"proxy:3128", "http://proxy:3128"},
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"[2001:db8::1]:3128", "http://[2001:db8::1]:3128"},
      {"http://[2001:db8::1]", "http://[2001:db8::1]:80"},
      {"http://proxy:", "http://proxy:80"},
      {"http://proxy:3128/", "http://proxy:3128"},
      {"http://proxy:3128/some/path?q#f", "http://proxy:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(proxyOf(c.value), c.want);
  }
}

TEST(ProxyFor, KeepsUserInformationEscapedForLibcurl) {
  struct Case {
    const char* value;
    const char* want;
  };
  const Case cases[] = {
      {"http://u:p@proxy:3128", "http://u:p@proxy:3128"},
      {"socks5://u:p@proxy", "socks5h://u:p@proxy:1080"},
      {"u:p@proxy:3128", "http://u:p@proxy:3128"},
      {"http://user@proxy", "http://user@proxy:80"},
      {"http://user:@proxy", "http://user:@proxy:80"},
      // Reserved characters arrive escaped or as sub-delimiters; libcurl reads %XX in both
      // fields, so everything but the unreserved set goes out escaped.
      {"http://us%3Aer:p%40ss%2Fw@proxy", "http://us%3Aer:p%40ss%2Fw@proxy:80"},
      {"http://u:a!$&'()*+,;=b@proxy", "http://u:a%21%24%26%27%28%29%2A%2B%2C%3B%3Db@proxy:80"},
      {"http://u:pa:ss@proxy", "http://u:pa%3Ass@proxy:80"},
      {"http://u:p@ss@proxy", "http://u:p%40ss@proxy:80"},
      {"http://u:%e5%af%86@proxy", "http://u:%E5%AF%86@proxy:80"},
      {"http://u:%25@proxy", "http://u:%25@proxy:80"},
      {"http://-._~:-._~@proxy", "http://-._~:-._~@proxy:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(proxyOf(c.value), c.want);
  }
}

TEST(ProxyFor, IgnoresValuesThatDoNotParse) {
  const char* values[] = {
      "",
      "ftp://proxy:21",
      "socks4://proxy:1080",
      "file:///tmp/x",
      "http://",
      "http://:3128",
      "http://proxy:http",
      "http://proxy:65536",
      "http://proxy:0",
      "http://proxy:-1",
      "http://pro xy:3128",
      "http://proxy:3128 ",
      " http://proxy:3128",
      "http://u:p%zz@proxy",
      "http://u:p%4@proxy",
      "http://u:p w@proxy",
      "http://[::1",
      "http://[10.0.0.1]:80",
      "http://[::1]x",
      "http://::1:3128",
      "http://a:b:c",
      "proxy:3128:1",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(proxyOf(value), "");
    EXPECT_EQ(proxyOf(value, "https"), "");
  }
}

TEST(ProxyFor, PicksTheProxyByTheRequestScheme) {
  proxySettings s;
  s.httpProxy = "hp:1";
  s.httpsProxy = "sp:2";
  EXPECT_EQ(proxyFor(readProxyRules(s), "http", "example.com", 80).value_or("?"), "http://hp:1");
  EXPECT_EQ(proxyFor(readProxyRules(s), "https", "example.com", 443).value_or("?"), "http://sp:2");
  EXPECT_EQ(proxyFor(readProxyRules(s), "HTTPS", "example.com", 443).value_or("?"), "http://sp:2");
  EXPECT_EQ(proxyFor(readProxyRules(s), "ftp", "example.com", 21).value_or("?"), "");

  proxySettings httpOnly;
  httpOnly.httpProxy = "hp:1";
  EXPECT_EQ(proxyFor(readProxyRules(httpOnly), "https", "example.com", 443).value_or("?"), "");
}

TEST(ProxyFor, NeverProxiesLocalhostOrLoopback) {
  proxySettings s;
  s.httpProxy = "proxy:3128";
  const char* hosts[] = {"localhost",       "LocalHost", "127.0.0.1",       "127.1.2.3",
                         "127.255.255.255", "::1",       "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"};
  for (const char* host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_EQ(proxyFor(readProxyRules(s), "http", host, 8080).value_or("?"), "");
  }
  const char* proxied[] = {"localhost.example", "mylocalhost",          "128.0.0.1", "::2",
                           "126.0.0.1",         "127.0.0.1.example.com"};
  for (const char* host : proxied) {
    SCOPED_TRACE(host);
    EXPECT_EQ(proxyFor(readProxyRules(s), "http", host, 8080).value_or("?"), "http://proxy:3128");
  }
}

TEST(ProxyFor, NoProxyExemptions) {
  struct Case {
    const char* noProxy;
    const char* host;
    int port;
    bool direct;
  };
  const Case cases[] = {
      // List handling: blanks trimmed, case ignored, empty entries skipped.
      {"example.com", "example.com", 80, true},
      {" other.org , example.com ", "example.com", 80, true},
      {",,\texample.com\t,,", "example.com", 80, true},
      {"EXAMPLE.com", "Example.COM", 80, true},
      {"other.org", "example.com", 80, false},
      {"", "example.com", 80, false},
      {" , ", "example.com", 80, false},
      // "*" exempts everything; only as a whole entry.
      {"*", "example.com", 80, true},
      {"*", "10.1.2.3", 80, true},
      {"other.org, *", "2001:db8::1", 443, true},
      {"*:80", "example.com", 80, false},
      {"*x", "example.com", 80, false},
      // Names: the name and its subdomains; a leading "." or "*." means subdomains only.
      {"example.com", "www.example.com", 80, true},
      {"example.com", "a.b.example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},
      {".example.com", "www.example.com", 80, true},
      {".example.com", "example.com", 80, false},
      {"*.example.com", "www.example.com", 80, true},
      {"*.example.com", "example.com", 80, false},
      // Ports: an entry with a port exempts only that port.
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"example.com:80", "www.example.com", 80, true},
      {".example.com:443", "www.example.com", 443, true},
      {".example.com:443", "www.example.com", 80, false},
      {"example.com:x", "example.com", 80, false},
      {"10.0.0.1:8080", "10.0.0.1", 8080, true},
      {"10.0.0.1:8080", "10.0.0.1", 80, false},
      {"[2001:db8::1]:8080", "2001:db8::1", 8080, true},
      {"[2001:db8::1]:8080", "2001:db8::1", 80, false},
      {"[2001:db8::1]", "2001:db8::1", 80, true},
      // Address entries match the same address however it is written.
      {"10.0.0.1", "10.0.0.1", 80, true},
      {"10.0.0.1", "10.0.0.2", 80, false},
      {"2001:db8::1", "2001:db8::1", 80, true},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 80, true},
      {"2001:db8::1", "2001:db8::2", 80, false},
      {"10.0.0.1", "::ffff:10.0.0.1", 80, true},
      {"fe80::1", "fe80::1%eth0", 80, true},
      {"2001:db8::", "2001:db8:0:0:0:0:0:0", 80, true},
      {"::a00:1", "::10.0.0.1", 80, true},
      {"2001:db8::1", "2001:db8::1:0", 80, false},
      {"010.0.0.1", "10.0.0.1", 80, false},
      // CIDR blocks, v4 and v6; a block never takes a port.
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/24", "192.168.1.255", 80, true},
      {"192.168.1.0/24", "192.168.2.0", 80, false},
      {"192.168.1.128/25", "192.168.1.127", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"2001:db8::/32", "2001:db8:ffff::1", 80, true},
      {"2001:db8::/32", "2001:db9::1", 80, false},
      {"::/0", "2001:db8::1", 80, true},
      {"::/0", "10.0.0.1", 80, false},
      {"0.0.0.0/0", "2001:db8::1", 80, false},
      {"10.0.0.0/33", "10.0.0.1", 80, false},
      {"10.0.0.0/8:80", "10.0.0.1", 80, false},
      // Host-name entries never match an address literal, and address entries never match a
      // name.
      {"1.0.0.10.in-addr.arpa", "10.0.0.1", 80, false},
      {"0.0.1", "10.0.0.1", 80, false},
      {"10.0.0.1", "10.0.0.1.example.com", 80, false},
      {"10.0.0.0/8", "10.example.com", 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host + ":" + std::to_string(c.port));
    proxySettings s;
    s.httpProxy = "proxy:3128";
    s.noProxy = c.noProxy;
    const auto got = proxyFor(readProxyRules(s), "http", c.host, c.port);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.direct ? "" : "http://proxy:3128");
  }
}

TEST(ProxyFor, CGIRefusesHttpRequestsWhenAnHttpProxyIsSet) {
  proxySettings s;
  s.httpProxy = "http://proxy:3128";
  s.httpsProxy = "http://secure:3128";
  s.noProxy = "*";
  s.cgi = true;
  // Even hosts that would go direct: the request itself is refused.
  for (const char* host : {"example.com", "localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const auto got = proxyFor(readProxyRules(s), "http", host, 80);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text().find("CGI"), std::string::npos) << got.error().text();
  }
  // https keeps its own proxy and exemptions.
  EXPECT_EQ(proxyFor(readProxyRules(s), "https", "example.com", 443).value_or("?"), "");
  s.noProxy = "";
  EXPECT_EQ(proxyFor(readProxyRules(s), "https", "example.com", 443).value_or("?"),
            "http://secure:3128");

  // Without an http proxy (none set, or one that is ignored as unparseable) http goes on.
  for (const char* value : {"", "ftp://proxy"}) {
    SCOPED_TRACE(value);
    s.httpProxy = value;
    EXPECT_EQ(proxyFor(readProxyRules(s), "http", "example.com", 80).value_or("?"), "");
  }
}

}  // namespace
}  // namespace orvale::cli
