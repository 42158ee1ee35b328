#include "server/options.h"

#include <gtest/gtest.h>

namespace orvale::server {
namespace {

TEST(ParseOptions, DefaultsAndBothValueForms) {
  auto d = parseOptions({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->listen, std::vector<std::string>{"127.0.0.1:8080"});
  EXPECT_EQ(d->db, "/usr/share/libloc-location/location.db");
  EXPECT_EQ(d->dailyLimit, 10000);
  EXPECT_EQ(d->rateLimit, 600);
  EXPECT_EQ(d->maxBody, 65536);
  EXPECT_EQ(d->watchInterval, cli::kSecond);
  // 0 turns these off, in whatever unit it is written.
  for (const char* zero : {"0", "0s", "0ms"}) {
    SCOPED_TRACE(zero);
    const auto off = parseOptions({"--watch-interval", zero, "--drain-grace", zero});
    ASSERT_TRUE(off) << off.error().text();
    EXPECT_EQ(off->watchInterval, 0);
    EXPECT_EQ(off->drainGrace, 0);
  }
  EXPECT_EQ(parseOptions({"--watch-interval=100ms"})->watchInterval, cli::kSecond / 10);

  auto o = parseOptions({"--listen", "[::1]:0", "--keys=k.txt", "--daily-limit", "0",
                         "--rate-limit=5", "--max-body", "100", "--db", "x.db", "--threads=3"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->listen, std::vector<std::string>{"[::1]:0"});
  EXPECT_EQ(o->keysFile, "k.txt");
  EXPECT_EQ(o->dailyLimit, 0);
  EXPECT_EQ(o->rateLimit, 5);
  EXPECT_EQ(o->maxBody, 100);
  EXPECT_EQ(o->db, "x.db");
  EXPECT_EQ(o->threads, 3);
  EXPECT_TRUE(parseOptions({"--help"})->help);
  EXPECT_TRUE(parseOptions({"--version"})->version);
}

TEST(ParseOptions, RefusesWhatItCannotUse) {
  const std::vector<std::vector<std::string>> cases = {
      {"--daily-limit", "-1"},
      {"--rate-limit", "ten"},
      {"--max-body", "0"},
      {"--listen", "8080"},
      {"--listen"},
      {"--bogus"},
      {"extra"},
      {"--tls-cert", "c.pem"},
      {"--max-body=1k"},
      {"--drain-grace", "-1s"},
      {"--watch-interval", "50ms"},  // would keep a processor busy looking
      {"--watch-interval", "-1s"},
      {"--trusted-proxies", "10.0.0.0/40"},
      {"--trusted-proxies", "proxy.example"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    EXPECT_FALSE(parseOptions(args));
  }
}

TEST(ParseListen, HostPortAndBracketedIPv6) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080},
      {"[::1]:9000", "::1", 9000},
      {"localhost:0", "localhost", 0},
      {"::1:80", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {":80", nullptr, 0},
      {"127.0.0.1:-0", nullptr, 0},  // once read as port 0
      {"[a]b]:80", nullptr, 0},      // once read as host "a]b", refused only by the resolver
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto l = parseListen(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(l);
      continue;
    }
    ASSERT_TRUE(l);
    EXPECT_EQ(l->host, c.host);
    EXPECT_EQ(l->port, c.port);
  }
}

}  // namespace
}  // namespace orvale::server
