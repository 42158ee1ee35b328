// Data and keys files replaced under the running orvale-server: noticed without a signal,
// checked before use, swapped in whole; and how old the data of each answer is.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "server/updater.h"
#include "server/watcher.h"

namespace orvale::server::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr long long kOldBuild = 1780000000;  // 2026-05-28T20:26:40Z
constexpr long long kNewBuild = 1782000000;  // 2026-06-21T00:00:00Z

template <class Condition>
bool eventually(Condition holds, std::chrono::milliseconds limit = 10s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; !holds();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Writes a fixture file (write-dated-mmdb.pl) at `path`.
bool writeMMDB(const std::string& path, const std::string& layout, const std::string& type,
               long long built, const std::string& city) {
  const std::string run = "perl " ORVALE_SOURCE_DIR "/server/tests/fixtures/write-dated-mmdb.pl " +
                          path + " " + layout + " '" + type + "' " + std::to_string(built) + " " +
                          city;
  return std::system(run.c_str()) == 0;
}

// Puts `content` at `path` the way an updater must: written beside it, then renamed over it.
void replaceByRename(const std::string& path, const std::string& content) {
  const std::string next = path + ".next";
  std::ofstream(next, std::ios::binary | std::ios::trunc) << content;
  std::filesystem::rename(next, path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An orvale-server that looks at its files every 200 ms, with no limit on lookups.
struct watchingServer {
  child c;
  int port = -1;
  explicit watchingServer(std::vector<std::string> extra,
                          std::vector<std::string> env = {"ORVALE_SERVER_KEYS=k"}) {
    std::vector<std::string> args = {"--listen",      "127.0.0.1:0", "--state",          "memory",
                                     "--drain-grace", "0",           "--rate-limit",     "0",
                                     "--daily-limit", "0",           "--watch-interval", "200ms"};
    args.insert(args.end(), extra.begin(), extra.end());
    spawn(c, ORVALE_SERVER_BINARY, args, env);
    port = listeningPort(c);
  }
  bool logged(std::string_view marker) { return readUntil(c.err, c.errText, marker, 10s); }
};

// The age /metrics gives `file`, or -1.
long long ageOf(int port, const std::string& file) {
  httplib::Client client("127.0.0.1", port);
  auto metrics = client.Get("/metrics");
  const std::string sample = "orvale_server_data_age_seconds{file=\"" + file + "\"} ";
  const auto at = metrics ? metrics->body.find(sample) : std::string::npos;
  return at == std::string::npos ? -1 : std::atoll(metrics->body.c_str() + at + sample.size());
}

long long secondsSince(long long built) {
  return static_cast<long long>(std::time(nullptr)) - built;
}

// A service answering from city.mmdb (Shenzhen, built at kOldBuild), and a newer file beside it
// to take its place (Hangzhou, built at kNewBuild).
struct cityAndNext {
  tempFolder dir;
  std::string city = dir.path + "/city.mmdb", next = dir.path + "/next.mmdb";
  bool written = writeMMDB(city, "geoip", "GeoIP2-City", kOldBuild, "Shenzhen") &&
                 writeMMDB(next, "geoip", "GeoIP2-City", kNewBuild, "Hangzhou");
  watchingServer server{{"--mmdb", city}};
};

TEST(FileWatcher, ActsOnceOnAReplacementThatHasSettled) {
  const tempFolder dir;
  const std::string a = dir.path + "/a", b = dir.path + "/b";
  std::ofstream(a) << "one";
  fileWatcher w;
  std::vector<std::vector<std::string>> calls;
  w.watch({a, b}, [&](const auto& changed) { calls.push_back(changed); });
  w.poll();
  EXPECT_TRUE(calls.empty()) << "nothing changed";

  replaceByRename(a, "two");
  w.poll();
  EXPECT_TRUE(calls.empty()) << "a change is acted on once a second look sees it again";
  w.poll();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{a});
  w.poll();
  EXPECT_EQ(calls.size(), 1u);

  // Still being written: every look differs, so nothing is read until it holds still.
  std::ofstream grow(b);
  for (int i = 0; i < 3; ++i) {
    grow << std::string(100, 'x') << std::flush;
    w.poll();
  }
  EXPECT_EQ(calls.size(), 1u);
  w.poll();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], std::vector<std::string>{b}) << "a file that appears counts";

  // What a reload has read anyway is not acted on again.
  replaceByRename(a, "three");
  w.rebase();
  w.poll();
  w.poll();
  EXPECT_EQ(calls.size(), 2u);
}

// Lookups run all through the replacement: each is answered, by the old file or the new one,
// and the answers switch to the new one within seconds, with its build time in the header.
TEST(Renewal, AFileRenamedIntoPlaceIsTakenUpWhileLookupsRun) {
  cityAndNext f;
  ASSERT_TRUE(f.written);
  auto& s = f.server;
  ASSERT_GT(s.port, 0) << s.c.errText;

  std::atomic<bool> running{true}, switched{false};
  std::atomic<int> answered{0}, failed{0};
  std::string failure;
  std::thread lookups([&] {
    httplib::Client client("127.0.0.1", s.port);
    client.set_keep_alive(true);
    while (running) {
      auto res = client.Get("/api/v1/lookup?ip=1.2.3.4", {{"Authorization", "Bearer k"}});
      if (!res || res->status != 200) {
        if (failed++ == 0) failure = res ? res->body : httplib::to_string(res.error());
        continue;
      }
      ++answered;
      const bool isNew = res->body.find("Hangzhou") != std::string::npos;
      const std::string built = res->get_header_value("x-data-built");
      const bool headerNew = built.find("city.mmdb=2026-06-21T00:00:00Z") != std::string::npos;
      if (isNew != headerNew && failed++ == 0) failure = "header " + built + " for " + res->body;
      if (isNew) switched = true;
    }
  });
  // The log of every lookup is read as it comes: a full pipe would make the server drop lines,
  // the reload's among them, while it reads the new data.
  std::string log;
  std::thread reader([&] {
    while (running) {
      pollfd p{s.c.err, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(s.c.err, buf, sizeof buf);
      if (n <= 0) break;
      log.append(buf, static_cast<std::size_t>(n));
    }
  });
  ASSERT_TRUE(eventually([&] { return answered > 20; }));
  std::filesystem::rename(f.next, f.city);
  EXPECT_TRUE(eventually([&] { return switched.load(); }));
  const int atSwitch = answered;
  EXPECT_TRUE(eventually([&] { return answered > atSwitch + 20; }));
  running = false;
  lookups.join();
  reader.join();
  s.c.errText += log;
  EXPECT_EQ(failed, 0) << failure;
  EXPECT_TRUE(s.logged(f.city + " 已被替换，已重新加载")) << s.c.errText;
  EXPECT_LE(std::llabs(ageOf(s.port, f.city) - secondsSince(kNewBuild)), 5) << "the new file's age";
}

// A broken or missing replacement is kept out and logged; the next good one is taken up.
TEST(Renewal, ABrokenReplacementIsKeptOut) {
  cityAndNext f;
  ASSERT_TRUE(f.written);
  auto& s = f.server;
  const std::string& city = f.city;
  ASSERT_GT(s.port, 0) << s.c.errText;
  httplib::Client client("127.0.0.1", s.port);
  const auto cityOf = [&] {
    auto res = client.Get("/api/v1/lookup?ip=1.2.3.4", {{"Authorization", "Bearer k"}});
    return res && res->status == 200
               ? res->body
               : "status " + (res ? std::to_string(res->status) : std::string("none"));
  };
  const std::string whole = readFile(city);
  struct Case {
    const char* name;
    std::string content;  // renamed over the file; empty: the file is removed
    const char* says;
  };
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), " 已被替换，但重新加载失败"},
      {"not a database", "not a database\n", " 已被替换，但重新加载失败"},
      {"removed", "", " 已被移走或替换，但重新加载失败"},
  };
  std::size_t from = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty()) {
      std::filesystem::remove(city);
    } else {
      replaceByRename(city, c.content);
    }
    ASSERT_TRUE(readUntil(s.c.err, s.c.errText, "重新加载失败，继续使用原有数据", 10s))
        << s.c.errText;
    from = s.c.errText.rfind("重新加载失败");
    EXPECT_NE(s.c.errText.rfind("\"level\":\"error\"", from), std::string::npos);
    EXPECT_NE(s.c.errText.find(city + c.says), std::string::npos) << s.c.errText;
    EXPECT_NE(cityOf().find("Shenzhen"), std::string::npos);
    s.c.errText.erase(0, from + 1);
  }
  std::filesystem::rename(f.next, city);
  EXPECT_TRUE(s.logged("已重新加载")) << s.c.errText;
  EXPECT_NE(cityOf().find("Hangzhou"), std::string::npos);
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("orvale_server_reloads_total{result=\"failure\"} 3"),
            std::string::npos)
      << metrics->body;
}

TEST(Renewal, AKeysFileRenamedIntoPlaceIsTakenUp) {
  const tempFolder dir;
  const std::string keys = dir.path + "/keys";
  std::ofstream(keys) << "old-key\nshared-key\n";
  watchingServer s({"--keys", keys}, {});
  ASSERT_GT(s.port, 0) << s.c.errText;
  httplib::Client client("127.0.0.1", s.port);
  const auto status = [&](const std::string& key) {
    auto res = client.Get("/api/v1/lookup?ip=8.8.8.8", {{"Authorization", "Bearer " + key}});
    return res ? res->status : -1;
  };
  ASSERT_EQ(status("old-key"), 200);
  replaceByRename(keys, "new-key\nshared-key\n");
  ASSERT_TRUE(s.logged(keys + " 已被替换，已重新加载：2 个密钥")) << s.c.errText;
  EXPECT_EQ(status("new-key"), 200);
  EXPECT_EQ(status("old-key"), 401);
  EXPECT_EQ(status("shared-key"), 200);

  // A keys file without a key leaves the keys as they were.
  replaceByRename(keys, "# none yet\n");
  ASSERT_TRUE(s.logged("重新加载失败")) << s.c.errText;
  EXPECT_EQ(status("new-key"), 200);
}

// Each file's build time is in the start line, in /metrics as an age and in every lookup's
// answer.
TEST(Renewal, EachFilesAgeIsInTheStartLineMetricsAndAnswers) {
  const tempFolder dir;
  const std::string city = dir.path + "/city.mmdb";
  ASSERT_TRUE(writeMMDB(city, "geoip", "GeoIP2-City", kOldBuild, "Shenzhen"));
  watchingServer s({"--mmdb", city});
  ASSERT_GT(s.port, 0) << s.c.errText;
  EXPECT_NE(s.c.errText.find("，生成于 2022-10-29，MMDB 文件 " + city + " 生成于 2026-05-28，"),
            std::string::npos)
      << s.c.errText;

  httplib::Client client("127.0.0.1", s.port);
  for (const std::string ip : {"1.2.3.4", "8.8.8.8"}) {
    SCOPED_TRACE(ip);
    auto res = client.Get("/api/v1/lookup?ip=" + ip, {{"Authorization", "Bearer k"}});
    ASSERT_TRUE(res);
    const std::string built = res->get_header_value("x-data-built");
    EXPECT_TRUE(built.starts_with("location.db=2022-10-29T")) << built;
    EXPECT_TRUE(built.ends_with("Z, city.mmdb=2026-05-28T20:26:40Z")) << built;
  }
  auto batch = client.Post("/api/v1/lookup", {{"Authorization", "Bearer k"}},
                           R"({"ips":["1.2.3.4"]})", "application/json");
  ASSERT_TRUE(batch);
  EXPECT_NE(batch->get_header_value("x-data-built").find("city.mmdb=2026-05-28T20:26:40Z"),
            std::string::npos);
  auto refused = client.Get("/api/v1/lookup?ip=8.8.8.8", {{"Authorization", "Bearer wrong"}});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_header("x-data-built")) << "only answers from the data carry it";

  EXPECT_LE(std::llabs(ageOf(s.port, city) - secondsSince(kOldBuild)), 5);
  // Debian 12's database, made on 2022-10-29.
  const long long dbAge = ageOf(s.port, "/usr/share/libloc-location/location.db");
  EXPECT_LE(dbAge, secondsSince(1667001600));
  EXPECT_GE(dbAge, secondsSince(1667001600 + 86400));
}

// The updater's checks: only a sound file of the kind in place, built later, takes its place, and
// when any file given fails, none is replaced.
TEST(InstallData, PutsOnlySoundNewerFilesInPlace) {
  const tempFolder dir;
  const std::string made = dir.path + "/made";
  std::filesystem::create_directory(made);
  struct fixture {
    const char* name;
    const char* layout;
    const char* type;
    long long built;
  };
  const fixture fixtures[] = {
      {"old", "flat", "city ipv4", kOldBuild},       {"new", "flat", "city ipv4", kNewBuild},
      {"asn", "asn", "GeoLite2-ASN", kNewBuild},     {"country", "flat", "Country", kNewBuild},
      {"nested", "geoip", "GeoIP2-City", kNewBuild},
  };
  for (const auto& f : fixtures) {
    ASSERT_TRUE(writeMMDB(made + "/" + f.name, f.layout, f.type, f.built, "Hangzhou"));
  }
  const std::string whole = readFile(made + "/new");
  std::ofstream(made + "/cut", std::ios::binary) << whole.substr(0, whole.size() - 40);
  std::filesystem::create_symlink(made + "/new", made + "/link");

  struct Case {
    const char* name;
    const char* inPlace;             // the fixture at city.mmdb before; nullptr: none
    std::vector<std::string> given;  // fixtures offered as city.mmdb (the last one as asn.mmdb)
    int status;
    const char* says;
    const char* after;  // the fixture at city.mmdb after
  };
  const Case cases[] = {
      {"newer replaces older", "old", {"new"}, 0, "已换上", "new"},
      {"nothing in place yet", nullptr, {"new"}, 0, "已换上", "new"},
      {"a broken file in place is replaced", "cut", {"new"}, 0, "已换上", "new"},
      {"built at the same time", "new", {"new"}, 0, "已是最新", "new"},
      {"older is refused", "new", {"old"}, 1, "更旧", "new"},
      {"another type", "old", {"asn"}, 1, "与正在使用的 \"city ipv4\" 不同", "old"},
      {"not a city or ASN type", nullptr, {"country"}, 1, "不是城市或 ASN 数据", nullptr},
      {"cut short", "old", {"cut"}, 1, "不是可读的 MaxMind DB 文件", "old"},
      {"a symbolic link", "old", {"link"}, 1, "不是普通文件", "old"},
      {"one bad file keeps all out", "old", {"new", "cut"}, 1, "未替换任何文件", "old"},
      {"city and ASN together", "old", {"new", "asn"}, 0, "已换上", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const tempFolder place, incoming;
    const std::string city = place.path + "/city.mmdb";
    if (c.inPlace) std::filesystem::copy_file(made + "/" + c.inPlace, city);
    std::vector<std::string> args = {place.path};
    for (std::size_t i = 0; i < c.given.size(); ++i) {
      const bool last = i + 1 == c.given.size() && i > 0;
      args.push_back(incoming.path + (last ? "/asn.mmdb" : "/city.mmdb"));
      std::filesystem::copy(made + "/" + c.given[i], args.back(),
                            std::filesystem::copy_options::copy_symlinks);
    }
    std::string out, err;
    const int status = installData(
        args, [&](std::string_view t) { return out.append(t), cli::Status{}; },
        [&](std::string_view t) { return err.append(t), cli::Status{}; });
    EXPECT_EQ(status, c.status) << out << err;
    EXPECT_NE((out + err).find(c.says), std::string::npos) << out << err;
    if (c.after) {
      EXPECT_EQ(readFile(city), readFile(made + "/" + c.after));
    } else {
      EXPECT_FALSE(std::filesystem::exists(city));
    }
  }
  std::string err;
  EXPECT_EQ(installData(
                {dir.path + "/none", made + "/new"}, [](std::string_view) { return cli::Status{}; },
                [&](std::string_view t) { return err.append(t), cli::Status{}; }),
            1);
  EXPECT_NE(err.find("不是目录"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::exists(made + "/new")) << "nothing moved";
}

// A file from another file system is copied beside its place first: into a file of its own, not
// through a link planted at a fixed name there.
TEST(InstallData, ACopyFromAnotherFileSystemLeavesALinkAtItsPlaceAlone) {
  std::string shm = "/dev/shm/orvale-test-XXXXXX";
  if (mkdtemp(shm.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const tempFolder place;
  struct stat a {
  }, b{};
  if (stat(shm.c_str(), &a) != 0 || stat(place.path.c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    std::filesystem::remove_all(shm);
    GTEST_SKIP() << "/dev/shm is on the same file system as " << place.path;
  }
  const tempFolder other;
  const std::string victim = other.path + "/victim";
  std::ofstream(victim) << "someone else's\n";
  const std::string planted = place.path + "/.city.mmdb.part";
  std::filesystem::create_symlink(victim, planted);
  ASSERT_TRUE(writeMMDB(shm + "/city.mmdb", "flat", "city ipv4", kNewBuild, "Hangzhou"));
  const std::string offered = readFile(shm + "/city.mmdb");
  std::string out, err;
  const int status = installData(
      {place.path, shm + "/city.mmdb"},
      [&](std::string_view t) { return out.append(t), cli::Status{}; },
      [&](std::string_view t) { return err.append(t), cli::Status{}; });
  std::filesystem::remove_all(shm);
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_EQ(readFile(place.path + "/city.mmdb"), offered);
  EXPECT_EQ(readFile(victim), "someone else's\n");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(place.path)) ++files;
  EXPECT_EQ(files, 2u) << "city.mmdb and the planted link, nothing of the copy's";
}

}  // namespace
}  // namespace orvale::server::testsupport
