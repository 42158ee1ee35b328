#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bulk/cache.h"
#include "support/tempdir.h"

namespace orvale::cli::bulk {
namespace {

constexpr std::string_view kService = "http://127.0.0.1:8080";
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86'400;

ipBytes ip(std::string_view text) { return *parseIP(text); }

Result answer(std::string_view country, std::string_view net) {
  Result r;
  r.Found = true;
  r.Country = std::string(country);
  r.Detail.Network = std::string(net);
  r.Detail.ASN = 64500;
  return r;
}

TEST(BulkCache, ReadsNetworksAndKeepsAnAnswerForNoWiderOneThanTheServiceNamed) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } networks[] = {
      {"IPv4", "223.5.5.0/24", true},
      {"IPv4 whole", "0.0.0.0/0", true},
      {"host route", "1.2.3.4/32", true},
      {"IPv6", "2400:3200::/48", true},
      {"bits past the prefix", "223.5.5.1/24", false},
      {"too long", "1.2.3.0/33", false},
      {"IPv6 too long", "::/129", false},
      {"no length", "1.2.3.0", false},
      {"empty length", "1.2.3.0/", false},
      {"sign", "1.2.3.0/+24", false},
      {"mapped IPv4 in IPv6 form", "::ffff:1.2.3.0/120", false},
      {"not an address", "example/8", false},
  };
  for (const Case& c : networks) {
    SCOPED_TRACE(c.name);
    const auto n = parseNetwork(c.text);
    EXPECT_EQ(n.has_value(), c.ok);
    if (n && std::string_view(c.text).find(':') == std::string_view::npos) {
      EXPECT_EQ(networkText(*n), c.text);
    }
  }

  struct Kept {
    const char* name;
    const char* address;
    const char* network;  // as the service said it
    const char* kept;     // what the answer is kept for
  } kept[] = {
      {"the network named", "223.5.5.5", "223.5.5.0/24", "223.5.5.0/24"},
      {"none named: the address alone", "223.5.5.5", "", "223.5.5.5/32"},
      {"one that does not hold the address", "223.5.6.5", "223.5.5.0/24", "223.5.6.5/32"},
      {"an IPv6 network for an IPv4 address", "1.2.3.4", "::/0", "1.2.3.4/32"},
      {"nonsense", "1.2.3.4", "everything", "1.2.3.4/32"},
      {"IPv6", "2400:3200::1", "2400:3200::/48", "2400:3200::/48"},
  };
  for (const Kept& c : kept) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answerNetwork(ip(c.address), answer("中国", c.network)), *parseNetwork(c.kept));
  }
}

TEST(BulkCache, TheMostSpecificFreshNetworkAnswers) {
  answerCache cache(kDay);
  ASSERT_TRUE(cache.add(*parseNetwork("10.0.0.0/8"), answer("甲", "10.0.0.0/8"), kNow));
  ASSERT_TRUE(cache.add(*parseNetwork("10.1.0.0/16"), answer("乙", "10.1.0.0/16"), kNow - kDay));
  ASSERT_TRUE(cache.add(*parseNetwork("2400::/16"), answer("丙", "2400::/16"), kNow));
  // An older answer never replaces a newer one for the same network.
  EXPECT_FALSE(cache.add(*parseNetwork("10.0.0.0/8"), answer("丁", "10.0.0.0/8"), kNow - 5));
  struct Case {
    const char* name;
    const char* address;
    const char* country;  // nullptr: not answered
  } cases[] = {
      {"inside the wide one", "10.200.0.1", "甲"},
      {"the narrow one decides, and it is out of date", "10.1.2.3", nullptr},
      {"outside both", "11.0.0.1", nullptr},
      {"IPv6", "2400:1::1", "丙"},
      {"IPv4 written the IPv6 way", "::ffff:10.9.0.1", "甲"},
      {"IPv6 outside", "2401::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r;
    const bool found = cache.find(ip(c.address), kNow, r);
    ASSERT_EQ(found, c.country != nullptr);
    if (found) {
      EXPECT_EQ(r.Country, c.country);
    }
  }
  // The time to live counts from when the answer was fetched; a clock set back far is not
  // trusted either.
  Result r;
  EXPECT_TRUE(cache.find(ip("10.200.0.1"), kNow + kDay - 1, r));
  EXPECT_FALSE(cache.find(ip("10.200.0.1"), kNow + kDay, r));
  EXPECT_FALSE(cache.find(ip("10.200.0.1"), kNow - 3600, r));
}

TEST(BulkCache, AFileIsTakenWholeOrNotAtAll) {
  answerCache cache(kDay);
  cache.add(*parseNetwork("223.5.5.0/24"), answer("中国", "223.5.5.0/24"), kNow);
  cache.add(*parseNetwork("1.2.3.4/32"), answer("美国", ""), kNow - 10);
  cache.add(*parseNetwork("2400:3200::/48"), answer("中国", "2400:3200::/48"), kNow);
  cache.add(*parseNetwork("9.9.9.0/24"), answer("旧", "9.9.9.0/24"), kNow - 2 * kDay);
  const std::string text = cache.write(kService, kNow);
  // Out-of-date answers are left out.
  EXPECT_EQ(text.find("9.9.9.0"), std::string::npos) << text;

  answerCache back(kDay);
  ASSERT_TRUE(back.read(text, kService));
  EXPECT_EQ(back.size(), 3u);
  Result r;
  ASSERT_TRUE(back.find(ip("2400:3200::1"), kNow, r));
  EXPECT_EQ(r.Detail.Network, "2400:3200::/48");  // as the service wrote it
  EXPECT_EQ(r.Detail.ASN, 64500);
  ASSERT_TRUE(back.find(ip("1.2.3.4"), kNow, r));
  EXPECT_EQ(r.Country, "美国");
  EXPECT_EQ(r.Detail.Network, "");

  const std::string header = std::string("orvale-bulk cache 1\t") + std::string(kService) + "\n";
  const std::string good =
      "223.5.5.0/24\t1800000000\t{\"ip\":\"\",\"country\":\"中国\",\"network\":\"223.5.5.0/24\"}\n";
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"another program's", "{\"not\":\"ours\"}\n"},
      {"another service's", "orvale-bulk cache 1\thttp://127.0.0.1:9\n" + good},
      {"a later version", "orvale-bulk cache 2\t" + std::string(kService) + "\n" + good},
      {"cut short", header + good.substr(0, good.size() - 5)},
      {"no newline at the end", header + good.substr(0, good.size() - 1)},
      {"a bad network", header + "223.5.5.1/24" + good.substr(12)},
      {"a bad time", header + "223.5.5.0/24\tsoon\t{}\n"},
      {"bad JSON", header + "223.5.5.0/24\t1800000000\t{\"found\":tru}\n"},
      {"an answer for another network",
       header + "223.5.5.0/24\t1800000000\t{\"ip\":\"\",\"network\":\"223.5.0.0/16\"}\n"},
      {"an answer with its address", header + "1.2.3.4/32\t1800000000\t{\"ip\":\"1.2.3.4\"}\n"},
      {"a missing field", header + "223.5.5.0/24\t1800000000\n"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    answerCache fresh(kDay);
    EXPECT_FALSE(fresh.read(c.text, kService));
    EXPECT_EQ(fresh.size(), 0u);
  }
  answerCache one(kDay);
  EXPECT_TRUE(one.read(header + good, kService));
  EXPECT_EQ(one.size(), 1u);
}

// Runs that save at the same time each keep what the others wrote, and leave a whole file.
TEST(BulkCache, SavesMergeWhatOtherRunsWroteUnderALock) {
  testsupport::tempDir dir;
  const std::string path = cacheFilePath(dir.path().string(), kService);
  constexpr int kRuns = 8;
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      answerCache mine(kDay);
      for (int j = 0; j < 50; ++j) {
        const std::string net = "10." + std::to_string(i) + "." + std::to_string(j) + ".0/24";
        mine.add(*parseNetwork(net), answer("中国", net), kNow);
      }
      EXPECT_TRUE(saveCache(mine, path, kService, kNow));
    });
  }
  for (auto& t : runs) t.join();
  answerCache all(kDay);
  ASSERT_TRUE(loadCache(all, path, kService));
  EXPECT_EQ(all.size(), kRuns * 50u);
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "orvale" / "bulk")) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name.ends_with(".cache") || name.ends_with(".lock")) << name;
  }

  // A broken file is replaced, not added to.
  { std::ofstream(path, std::ios::trunc) << "orvale-bulk cache 1\tnonsense"; }
  answerCache broken(kDay);
  EXPECT_FALSE(loadCache(broken, path, kService));
  answerCache next(kDay);
  next.add(*parseNetwork("8.8.8.0/24"), answer("美国", "8.8.8.0/24"), kNow);
  ASSERT_TRUE(saveCache(next, path, kService, kNow));
  answerCache again(kDay);
  ASSERT_TRUE(loadCache(again, path, kService));
  EXPECT_EQ(again.size(), 1u);

  auto cleared = clearCache(dir.path().string());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 1u);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Nothing to clear is no failure.
  testsupport::tempDir empty;
  EXPECT_EQ(clearCache(empty.path().string()).value_or(99), 0u);
}

}  // namespace
}  // namespace orvale::cli::bulk
