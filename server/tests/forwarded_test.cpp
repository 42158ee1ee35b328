// Whom a request came from when trusted proxies stand in front of the service.
#include "server/forwarded.h"

#include <gtest/gtest.h>

namespace orvale::server {
namespace {

TEST(TrustedProxies, NetworksParseOrSayWhatIsWrong) {
  const auto ok = parseNetworks("10.0.0.0/8, 192.0.2.7,2001:db8::/32");
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_EQ(ok->size(), 3u);
  EXPECT_TRUE((*ok)[0].holds(*parseAddress("10.200.0.1")));
  EXPECT_FALSE((*ok)[0].holds(*parseAddress("11.0.0.1")));
  EXPECT_TRUE((*ok)[1].holds(*parseAddress("192.0.2.7")));
  EXPECT_FALSE((*ok)[1].holds(*parseAddress("192.0.2.8")));
  EXPECT_TRUE((*ok)[2].holds(*parseAddress("2001:db8:ffff::1")));
  EXPECT_FALSE((*ok)[2].holds(*parseAddress("10.0.0.1")));
  for (const char* bad :
       {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8,", "::/129", "proxy", "10/8"}) {
    EXPECT_FALSE(parseNetworks(bad)) << bad;
  }
}

TEST(TrustedProxies, TheClientIsTheNearestUntrustedHop) {
  const auto trusted = *parseNetworks("10.0.0.0/8,2001:db8::/32");
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string_view> xff, forwarded;
    const char* client;
  };
  const Case cases[] = {
      {"untrusted peer: its fields are its own words",
       "198.51.100.1",
       {"203.0.113.9"},
       {},
       "198.51.100.1"},
      {"one proxy", "10.0.0.1", {"203.0.113.9"}, {}, "203.0.113.9"},
      {"a forged entry left of the real one",
       "10.0.0.1",
       {"1.2.3.4, 203.0.113.9"},
       {},
       "203.0.113.9"},
      {"a chain of trusted proxies",
       "10.0.0.1",
       {"203.0.113.9, 10.1.1.1", "10.2.2.2"},
       {},
       "203.0.113.9"},
      {"all trusted: the farthest", "10.0.0.1", {"10.3.3.3, 10.1.1.1"}, {}, "10.3.3.3"},
      {"no field", "10.0.0.1", {}, {}, "10.0.0.1"},
      {"a hop that is no address", "10.0.0.1", {"203.0.113.9, evil"}, {}, "10.0.0.1"},
      {"Forwarded first",
       "10.0.0.1",
       {"1.2.3.4"},
       {R"(for=203.0.113.9;proto=https, for="[2001:db8::5]:4711")"},
       "203.0.113.9"},
      {"Forwarded IPv6 client", "2001:db8::1", {}, {R"(for="[2001:db9::7]")"}, "2001:db9::7"},
      {"Forwarded unknown hop", "10.0.0.1", {}, {"for=unknown"}, "10.0.0.1"},
      {"Forwarded without for", "10.0.0.1", {}, {"proto=https"}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const address got = clientAddress(*parseAddress(c.peer), c.xff, c.forwarded, trusted);
    EXPECT_EQ(addressString(got), c.client);
  }
}

TEST(TrustedProxies, ClientsAreCountedByAddressOrByTheirIPv6Slash64) {
  const auto key = [](const char* a) { return clientKey(*parseAddress(a)); };
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:ffff:ffff:ffff"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_EQ(key("127.0.0.2"), *parseAddress("::ffff:127.0.0.2"));
  EXPECT_NE(key("127.0.0.1"), key("127.0.0.2"));
  EXPECT_EQ(addressHash{}(key("2001:db8::1")), addressHash{}(key("2001:db8::2")));
}

}  // namespace
}  // namespace orvale::server
