// Where usage is kept and where places come from, with the real programs: a SQLite file across
// restarts and kill -9, replicas sharing one allowance through a real redis-server (started
// here on a free loopback port), Redis going away and coming back, and city-level answers from
// MaxMind DB files that the tests write themselves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "child.h"
#include "server/keys.h"
#include "server/limits.h"
#include "state_support.h"
#include "wire/records.h"

namespace orvale::server::testsupport {
namespace {

using namespace std::chrono_literals;

// Clients that send batches of 7 to the servers in turn until refused; gives the addresses
// granted. A 503 (a store that took too long, or another process holding the SQLite file past the
// deadline) charges nothing and is not the end of the allowance: after a pause the client goes on.
std::int64_t drainAllowance(const std::vector<std::unique_ptr<server>>& servers) {
  std::atomic<std::int64_t> granted{0};
  std::vector<std::thread> clients;
  cli::batchRequest batch;
  for (int i = 0; i < 7; ++i) batch.IPs.push_back("1.1.1." + std::to_string(i));
  const std::string body = cli::writeJSON(batch, {});
  for (std::size_t t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (std::size_t i = 0, unavailable = 0;; ++i) {
        httplib::Client client("127.0.0.1", servers[(t + i) % servers.size()]->port);
        auto res = client.Post("/api/v1/lookup", {{"Authorization", "Bearer k"}}, body,
                               "application/json");
        if (res && res->status == 503 && ++unavailable <= 3) {
          std::this_thread::sleep_for(700ms);
          continue;
        }
        if (!res || res->status != 200) break;
        granted += 7;
      }
    });
  }
  for (auto& c : clients) c.join();
  return granted;
}

TEST(StateSQLite, UsageSurvivesRestartsAndKillNine) {
  const tempFolder dir;
  const std::string state = "sqlite:" + dir.path + "/quota.db";
  std::int64_t used = 0;
  {
    server s({"--state", state});
    ASSERT_GT(s.port, 0) << s.c.errText;
    EXPECT_NE(s.c.errText.find("配额存于 " + state), std::string::npos) << s.c.errText;
    cli::Quota q;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(s.lookupGranted(&q), 200) << s.c.errText;
    used = q.Used;
    EXPECT_EQ(used, 5);
    EXPECT_EQ(s.stop(), 0);
  }
  {
    // Killed right after its last answer: every answered charge is already in the file.
    server s({"--state", state});
    ASSERT_GT(s.port, 0) << s.c.errText;
    cli::Quota q;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(s.lookupGranted(&q), 200) << s.c.errText;
    EXPECT_EQ(q.Used, used + 20);
    used = q.Used;
    s.stop(SIGKILL);
  }
  server s({"--state", state});
  ASSERT_GT(s.port, 0) << s.c.errText;
  cli::Quota q;
  ASSERT_EQ(s.lookupGranted(&q), 200) << s.c.errText;
  EXPECT_EQ(q.Used, used + 1);
}

TEST(StateSQLite, DefaultFileIsInTheStateFolderItCreates) {
  const tempFolder dir;
  const std::string folder = dir.path + "/made/by/server";
  server s({}, {"ORVALE_SERVER_KEYS=k", "STATE_DIRECTORY=" + folder});
  ASSERT_GT(s.port, 0) << s.c.errText;
  EXPECT_TRUE(std::filesystem::exists(folder + "/quota.db"));
  // No folder can be worked out: the server says so instead of guessing.
  child none;
  spawn(none, ORVALE_SERVER_BINARY, {"--listen", "127.0.0.1:0"}, {"ORVALE_SERVER_KEYS=k"});
  EXPECT_EQ(waitExit(none), 1);
  EXPECT_NE(none.errText.find("--state"), std::string::npos) << none.errText;
}

TEST(StateRedis, ReplicasShareOneAllowanceExactly) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  redis r;
  std::vector<std::unique_ptr<server>> replicas;
  for (int i = 0; i < 2; ++i) {
    replicas.push_back(std::make_unique<server>(std::vector<std::string>{
        "--state", r.url() + "/3", "--daily-limit", "1000", "--rate-limit", "0"}));
    ASSERT_GT(replicas.back()->port, 0) << replicas.back()->c.errText;
  }
  // 1000 = 142 batches of 7 and 6 left over, which no batch of 7 fits; all within one day.
  awaitRoomInDay(30s);
  EXPECT_EQ(drainAllowance(replicas), 994);
  for (auto& s : replicas) {
    cli::Quota q;
    EXPECT_EQ(s->lookupGranted(&q), 200);
    EXPECT_GE(q.Used, 995);
  }
}

// A keys file written whole and put in place by a rename, as an operator's tools would.
void writeKeys(const std::string& path, const std::string& text) {
  {
    std::ofstream f(path + ".new", std::ios::binary);
    f << text;
  }
  chmod((path + ".new").c_str(), 0600);
  std::filesystem::rename(path + ".new", path);
}

constexpr const char* kPlans =
    "plan small daily=3 rate=100\n"
    "plan slow daily=100 rate=2\n"
    "plan big daily=10 rate=100\n";
const std::string kSmallKey = "small-plan-key-000001", kSlowKey = "slow-plan-key-0000001";

// Two keys on two plans, each held to its own allowance and rate, whichever store counts and
// whichever replica answers.
TEST(Plans, EachKeyHasItsPlansAllowanceAndRateOnEveryStore) {
  const bool haveRedis = access(kRedis, X_OK) == 0;
  const tempFolder dir;
  const std::string keys = dir.path + "/keys";
  writeKeys(keys, std::string(kPlans) + kSmallKey + " plan=small label=s\n" + kSlowKey +
                      " plan=slow label=r\n");
  std::unique_ptr<redis> r;
  if (haveRedis) r = std::make_unique<redis>();
  std::vector<std::string> stores = {"memory", "sqlite:" + dir.path + "/quota.db"};
  if (haveRedis) stores.push_back(r->url());
  for (const auto& store : stores) {
    SCOPED_TRACE(store);
    std::vector<std::unique_ptr<server>> replicas;
    for (int i = 0; i < (store == stores.back() && haveRedis ? 2 : 1); ++i) {
      replicas.push_back(std::make_unique<server>(
          std::vector<std::string>{"--state", store, "--keys", keys}, std::vector<std::string>{}));
      ASSERT_GT(replicas.back()->port, 0) << replicas.back()->c.errText;
    }
    std::size_t turn = 0;
    std::string rate;  // the last answer's RateLimit header
    const auto ask = [&](const std::string& key, cli::Quota* q, std::string* code) {
      server& s = *replicas[turn++ % replicas.size()];
      return s.granted([&] { return s.lookupWith(key, q, code, &rate); });
    };
    const auto left = [&rate](std::string_view policy) {
      const auto at = rate.find("\"" + std::string(policy) + "\";r=");
      return at == std::string::npos ? -1 : std::atoi(rate.c_str() + at + policy.size() + 5);
    };
    cli::Quota q;
    std::string code;
    // Redis counts the rate by the calendar minute, the others from a key's first request.
    if (store.starts_with("redis")) {
      awaitRoomInMinute(15s);
    } else {
      awaitRoomInDay(15s);
    }
    for (int i = 1; i <= 3; ++i) {
      ASSERT_EQ(ask(kSmallKey, &q, nullptr), 200);
      EXPECT_EQ(q.Used, i);
      EXPECT_EQ(left("day"), 3 - i) << rate;
      EXPECT_EQ(left("minute"), 100 - i) << rate;
    }
    EXPECT_EQ(q.DailyLimit, 3);
    EXPECT_EQ(q.RateLimit, 100);
    EXPECT_EQ(ask(kSmallKey, &q, &code), 429);
    EXPECT_EQ(code, "quota_exceeded");
    for (int i = 1; i <= 2; ++i) {
      ASSERT_EQ(ask(kSlowKey, &q, nullptr), 200);
      EXPECT_EQ(left("minute"), 2 - i) << rate;
    }
    EXPECT_EQ(q.DailyLimit, 100);
    EXPECT_EQ(q.RateLimit, 2);
    EXPECT_EQ(ask(kSlowKey, &q, &code), 429);
    EXPECT_EQ(code, "rate_limited");
    EXPECT_EQ(left("minute"), 0) << rate;
    EXPECT_EQ(left("day"), 98) << rate;
  }
}

// A reload that moves a key to another plan keeps what it has used; a key taken out of the file
// is refused from that reload on; a file that does not read leaves the keys as they were.
TEST(Plans, AReloadChangesPlansKeepsCountsAndRevokes) {
  const tempFolder dir;
  const std::string keys = dir.path + "/keys";
  const std::string both = std::string(kPlans) + kSlowKey + " label=r\n";
  writeKeys(keys, both + kSmallKey + " plan=small label=s\n");
  server s({"--state", "sqlite:" + dir.path + "/quota.db", "--keys", keys, "--watch-interval", "0"},
           {});
  ASSERT_GT(s.port, 0) << s.c.errText;
  cli::Quota q;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(s.granted([&] { return s.lookupWith(kSmallKey, &q); }), 200);
  EXPECT_EQ(s.lookupWith(kSmallKey, &q), 429);

  writeKeys(keys, both + kSmallKey + " plan=big label=s\n");
  kill(s.c.pid, SIGHUP);
  ASSERT_TRUE(s.nextLogged("已重新加载")) << s.c.errText;
  ASSERT_EQ(s.granted([&] { return s.lookupWith(kSmallKey, &q); }), 200);
  EXPECT_EQ(q.Used, 4);
  EXPECT_EQ(q.DailyLimit, 10);

  writeKeys(keys, both + kSmallKey + " plan=gold label=s\n");
  kill(s.c.pid, SIGHUP);
  ASSERT_TRUE(s.nextLogged("重新加载失败")) << s.c.errText;
  EXPECT_NE(s.c.errText.find("第 5 行: 未定义的计划 \\\"gold\\\""), std::string::npos)
      << s.c.errText;
  EXPECT_EQ(s.granted([&] { return s.lookupWith(kSmallKey, &q); }), 200);

  writeKeys(keys, both);
  kill(s.c.pid, SIGHUP);
  ASSERT_TRUE(s.nextLogged("已重新加载")) << s.c.errText;
  EXPECT_EQ(s.lookupWith(kSmallKey, &q), 401);
  EXPECT_EQ(s.granted([&] { return s.lookupWith(kSlowKey, &q); }), 200);
}

// A byte-order mark, a short key and a keys file that anyone may write are warned about when
// the service starts and again at each reload; the key after the mark still works.
TEST(KeysFile, IsWarnedAboutAtStartAndAtReload) {
  const tempFolder dir;
  const std::string keys = dir.path + "/keys";
  writeKeys(keys, "\xEF\xBB\xBF" + kSmallKey + "\nshort\n");
  chmod(keys.c_str(), 0666);
  server s({"--state", "memory", "--keys", keys, "--watch-interval", "0"}, {});
  ASSERT_GT(s.port, 0) << s.c.errText;
  // Whether the log says `what` after `from`, waiting for it up to ten seconds.
  const auto logged = [&s](std::size_t from, std::string_view what) {
    for (const auto end = std::chrono::steady_clock::now() + 10s;
         s.c.errText.find(what, from) == std::string::npos;) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::string more;
      readUntil(s.c.err, more, "\n", 100ms);
      s.c.errText += more;
    }
    return true;
  };
  ASSERT_TRUE(logged(0, "正在监听"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "start" : "reload");
    std::size_t from = 0;
    if (round == 1) {
      from = s.c.errText.size();
      kill(s.c.pid, SIGHUP);
    }
    for (const char* what : {"字节顺序标记", "第 2 行的密钥只有 5 个字符", "chmod go-w"}) {
      EXPECT_TRUE(logged(from, what)) << what << "\n" << s.c.errText;
    }
  }
  cli::Quota q;
  EXPECT_EQ(s.lookupWith(kSmallKey, &q), 200);
}

// What one run of an orvale-server command printed, and its exit status.
struct commandRun {
  int status = -1;
  std::string out, err;
};

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

commandRun runCommand(const std::vector<std::string>& args) {
  child c;
  spawn(c, ORVALE_SERVER_BINARY, args, {});
  commandRun r;
  r.out = readAll(c.out);
  r.err = readAll(c.err);
  r.status = waitExit(c);
  return r;
}

// keys new against a running service: the printed key works without a signal (the file is
// replaced by a rename, which the service takes up), and only its digest is in the file; revoke
// takes it away the same way; usage, beside the service, reports what clients were charged.
TEST(KeyCommands, NewKeysWorkAtOnceRevokedKeysStopAndUsageMatchesTheCharges) {
  const tempFolder dir;
  const std::string keys = dir.path + "/keys";
  writeKeys(keys, std::string(kPlans) + kSlowKey + " plan=slow label=r\n");
  chmod(keys.c_str(), 0640);
  const std::string state = "sqlite:" + dir.path + "/quota.db";
  server s({"--state", state, "--keys", keys, "--watch-interval", "100ms"}, {});
  ASSERT_GT(s.port, 0) << s.c.errText;

  const auto made =
      runCommand({"keys", "new", "--keys", keys, "--plan", "small", "--label", "acme"});
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_TRUE(std::regex_match(made.out, std::regex("[0-9a-f]{64}\n"))) << made.out;
  const std::string key = made.out.substr(0, 64);
  const std::string file = fileText(keys);
  EXPECT_EQ(file.find(key), std::string::npos);
  EXPECT_NE(file.find(digestText(digestOf(key)) + " plan=small label=acme added="),
            std::string::npos)
      << file;
  struct stat st {};
  ASSERT_EQ(stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_TRUE(s.nextLogged("已被替换，已重新加载")) << s.c.errText;
  cli::Quota q;
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ(s.granted([&] { return s.lookupWith(key, &q); }), 200);
  }
  ASSERT_EQ(s.granted([&] { return s.lookupWith(kSlowKey, &q); }), 200);
  EXPECT_TRUE(s.nextLogged("\"key\":\"acme\"")) << s.c.errText;
  EXPECT_EQ(s.c.errText.find(key), std::string::npos);

  const auto usage = runCommand({"usage", "--keys", keys, "--state", state, "--json"});
  ASSERT_EQ(usage.status, 0) << usage.err;
  EXPECT_NE(usage.out.find(R"({"key":"r","plan":"slow","used":1,"remaining":99,"daily_limit":100,)"
                           R"("minute_used":1,"rate_limit":2,)"),
            std::string::npos)
      << usage.out;
  EXPECT_NE(usage.out.find(R"({"key":"acme","plan":"small","used":2,"remaining":1,)"),
            std::string::npos)
      << usage.out;

  // Refusals leave the file as it was.
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const Case refused[] = {
      {{"keys", "new", "--keys", keys, "--label", "acme"}, "已有密钥"},
      {{"keys", "new", "--keys", keys, "--label", "x", "--plan", "gold"}, "没有套餐 \"gold\""},
      {{"keys", "revoke", "nobody", "--keys", keys}, "没有标签为 nobody 的密钥"},
      {{"keys", "plan", "acme", "gold", "--keys", keys}, "没有套餐"},
      {{"keys", "new", "--label", "x"}, "--keys"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    const auto r = runCommand(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(fileText(keys), file);
  }

  const auto revoked = runCommand({"keys", "revoke", "acme", "--keys", keys});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  ASSERT_TRUE(s.nextLogged("已被替换，已重新加载")) << s.c.errText;
  EXPECT_EQ(s.lookupWith(key, &q), 401);
}

// keys commands run at the same moment on one file take turns: after them every change is in
// the file, none lost to another command's rename, starting from no file at all and from one
// that others change too.
TEST(KeyCommands, CommandsRunTogetherLoseNoChange) {
  const tempFolder dir;
  const std::string keys = dir.path + "/keys";
  // Each round's commands, started together; then the file's labels, each with its plan.
  const auto together = [&](const std::vector<std::vector<std::string>>& commands) {
    std::vector<child> runs(commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      spawn(runs[i], ORVALE_SERVER_BINARY, commands[i], {});
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
      readAll(runs[i].out);
      const std::string err = readAll(runs[i].err);
      EXPECT_EQ(waitExit(runs[i]), 0) << commands[i][1] << " " << commands[i].back() << ": " << err;
    }
    std::map<std::string, std::string> plans;
    auto file = parseKeysFile(fileText(keys), keys, {});
    EXPECT_TRUE(file) << file.error().text();
    if (!file) return plans;
    for (std::size_t i = 0; i < file->keys.size(); ++i) {
      plans[file->keys.entry(i).name] = file->keys.plan(file->keys.entry(i).plan).name;
    }
    return plans;
  };
  // Refused on a file that is not there: the empty file made to hold the lock goes again.
  const auto refused =
      runCommand({"keys", "new", "--keys", keys, "--label", "x", "--plan", "gold"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(keys));

  std::vector<std::vector<std::string>> first;
  for (int i = 0; i < 8; ++i) {
    first.push_back({"keys", "new", "--keys", keys, "--label", "a" + std::to_string(i)});
  }
  auto plans = together(first);
  EXPECT_EQ(plans.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(plans["a" + std::to_string(i)], kDefaultPlan);

  writeKeys(keys, kPlans + fileText(keys));
  std::vector<std::vector<std::string>> second;
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    second.push_back({"keys", "new", "--keys", keys, "--plan", "big", "--label", "b" + n});
    second.push_back({"keys", "plan", "a" + n, "small", "--keys", keys});
    second.push_back({"keys", "revoke", "a" + std::to_string(i + 4), "--keys", keys});
  }
  plans = together(second);
  EXPECT_EQ(plans.size(), 8u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(plans["a" + std::to_string(i)], "small");
    EXPECT_EQ(plans["b" + std::to_string(i)], "big");
  }
}

TEST(StateRedis, AnswersServiceUnavailableWithoutRedisAndRecoversByItself) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  const reservedPort redisPort;  // kept for the second redis-server
  auto r = std::make_unique<redis>(redisPort.port);
  server s({"--state", r->url()});
  ASSERT_GT(s.port, 0) << s.c.errText;
  ASSERT_EQ(s.lookupGranted(), 200);

  r->stop();
  EXPECT_EQ(s.lookup(), 503);
  // The client shows the service's own message.
  child client;
  spawn(client, ORVALE_BINARY, {"8.8.8.8"},
        {"ORVALE_URL=http://127.0.0.1:" + std::to_string(s.port), "ORVALE_API_KEY=k",
         "HOME=" + ::testing::TempDir()});
  EXPECT_EQ(waitExit(client), 1);
  EXPECT_NE(client.errText.find("配额服务暂时不可用"), std::string::npos) << client.errText;
  EXPECT_NE(client.errText.find("service_unavailable"), std::string::npos) << client.errText;

  r = std::make_unique<redis>(redisPort.port);
  // Connected again by itself, with no restart of the service.
  ASSERT_TRUE(s.readyIs(200));
  cli::Quota q;
  EXPECT_EQ(s.lookupGranted(&q), 200);
  EXPECT_EQ(q.Used, 1);  // the new Redis starts empty; nothing was charged while it was away
  EXPECT_EQ(s.stop(), 0);
  EXPECT_NE(s.c.errText.find("\"problem\":\"redis"), std::string::npos) << s.c.errText;
}

// Processor time a process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long long ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::atoll(f.c_str());  // utime and stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A connection whose first question (Redis's clock) is refused, as a busy script or a user not
// allowed TIME refuses it, is closed and made again after a pause: the service neither spins
// on it nor keeps it unusable once Redis answers again.
TEST(StateRedis, AConnectionRefusedTheClockIsMadeAgainLater) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  redis r(-1, {"--user", "default", "on", "nopass", "~*", "&*", "+@all", "-time"});
  server s({"--state", r.url()});
  ASSERT_GT(s.port, 0) << s.c.errText;
  EXPECT_EQ(s.lookup(), 503);
  EXPECT_EQ(s.status("/readyz"), 503);
  const double before = cpuSeconds(s.c.pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpuSeconds(s.c.pid) - before, 0.3);  // not woken over and over

  redisContext* admin = redisConnect("127.0.0.1", r.port);
  ASSERT_TRUE(admin != nullptr && admin->err == 0);
  auto* allowed = static_cast<redisReply*>(redisCommand(admin, "ACL SETUSER default +time"));
  ASSERT_TRUE(allowed != nullptr && allowed->type == REDIS_REPLY_STATUS);
  freeReplyObject(allowed);
  redisFree(admin);
  ASSERT_TRUE(s.readyIs(200));
  EXPECT_EQ(s.lookupGranted(), 200);
}

// A stalled Redis (stopped with SIGSTOP) holds the scripts sent to it and runs them when it wakes
// up, past their deadline: they must change nothing. Meanwhile the service answers 503 without
// delay for anything that needs no store, and says it is not ready, although most of its
// connections to Redis (one per loop) were never given a call.
TEST(StateRedis, StalledRedisChargesNothingForItsRefusals) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  redis r;
  server s({"--state", r.url(), "--rate-limit", "0", "--threads", "32"});
  ASSERT_GT(s.port, 0) << s.c.errText;
  ASSERT_EQ(s.batchGranted(2), 200);
  ASSERT_EQ(s.status("/readyz"), 200);

  kill(r.c.pid, SIGSTOP);
  // Several at once, as a loaded service would send them.
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 5; ++i) refused += s.batch(3) == 503;
    });
  }
  EXPECT_EQ(s.status("/healthz"), 200);
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused, 20);
  EXPECT_TRUE(s.readyIs(503));
  EXPECT_EQ(s.status("/healthz"), 200);

  kill(r.c.pid, SIGCONT);
  ASSERT_TRUE(s.readyIs(200));
  cli::Quota q;
  ASSERT_EQ(s.lookupGranted(&q), 200);
  EXPECT_EQ(q.Used, 3);  // the first batch and this lookup
  EXPECT_EQ(s.stop(), 0);
  // This Redis keeps nothing across a restart, and the operator is told so.
  const auto warned = s.c.errText.find(R"("level":"warning","event":"state")");
  ASSERT_NE(warned, std::string::npos) << s.c.errText;
  EXPECT_NE(s.c.errText.find("未开启持久化", warned), std::string::npos) << s.c.errText;
}

const auto noEnv = [](std::string_view) { return std::string(); };
constexpr limitSettings unlimited{.dailyLimit = 0, .rateLimit = 0};

// The stores take calls that arrive together as one unit of work (one transaction, one script):
// each call must still come out as it would alone. The same calls, handed over at once, get the
// same answers from SQLite and Redis as from memory, call for call.
TEST(QuotaStores, CallsHandedOverTogetherAreAnsweredAsOneByOne) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  const tempFolder dir;
  redis r;
  // Each key meets its rate and then its allowance, some charges landing on it exactly.
  const limitSettings limits{.dailyLimit = 10, .rateLimit = 8};
  const auto now = wallClock::now();
  const auto soon = steadyClock::now();
  std::vector<quotaCall> calls;
  for (int i = 0; i < 60; ++i) {
    // Three keys; charges of 1 to 4 addresses; every seventh call a peek; one call already
    // past its deadline.
    calls.push_back({.key = std::string(1, static_cast<char>('a' + i % 3)),
                     .addresses = 1 + i % 4,
                     .peek = i % 7 == 6,
                     .now = now,
                     .deadline = i == 30 ? soon - 1s : soon + 5s,
                     .limits = limits});
  }
  // Memory has no deadlines: the late call is left out there and counts as refused. The store's
  // own thread is held in the first call's answer until every other call has been handed over,
  // so that those all reach it together.
  const auto answers = [&](quotaStore& store, bool leaveOutLate) {
    std::vector<std::optional<quotaResult>> got(calls.size());
    std::mutex m;
    std::condition_variable cv;
    std::size_t done = 0;
    bool allHandedOver = false;
    const auto submitter = std::this_thread::get_id();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (leaveOutLate && calls[i].deadline < soon) {
        got[i] = std::unexpected(storeUnavailable("late"));
        ++done;
        continue;
      }
      store.submit(calls[i], [&, i](quotaResult q) {
        std::unique_lock<std::mutex> lock(m);
        if (i == 0 && std::this_thread::get_id() != submitter) {
          cv.wait(lock, [&] { return allHandedOver; });
        }
        got[i] = std::move(q);
        ++done;
        cv.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(m);
    allHandedOver = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return done == calls.size(); }));
    return got;
  };
  // What a call's answer says, whatever the store: served with the count, or why not.
  const auto said = [](const std::optional<quotaResult>& q) -> std::string {
    if (!q) return "no answer";
    if (*q) return "served, used " + std::to_string((*q)->Used);
    if (q->error().why == refusal::kind::unavailable) return "unavailable";
    return std::string(q->error().why == refusal::kind::rateLimited ? "rate" : "allowance") +
           ", used " + std::to_string(q->error().quota.Used);
  };
  memoryStore memory;
  const auto expected = answers(memory, true);
  for (const std::string& where : {"sqlite:" + dir.path + "/quota.db", r.url()}) {
    auto store = openQuotaStore(where, noEnv, 2);
    ASSERT_TRUE(store) << store.error().text();
    const auto got = answers(**store, false);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(said(got[i]), said(expected[i])) << where << ", call " << i;
    }
    if (where == r.url()) {
      // A refund whose day's count has gone (Redis lost it) makes no count below 0, which would
      // give the key more for the day; and every counter expires.
      const auto before = r.keysAndUnexpiring().first;
      (*store)->refund({.key = "z",
                        .addresses = 2,
                        .now = now,
                        .deadline = steadyClock::now() + 5s,
                        .limits = limits});
      std::this_thread::sleep_for(200ms);  // the refund may go out on the other connection
      const auto charged = (*store)->check({.key = "z",
                                            .addresses = 1,
                                            .now = now,
                                            .deadline = steadyClock::now() + 5s,
                                            .limits = limits});
      ASSERT_TRUE(charged);
      EXPECT_EQ(charged->Used, 1);
      // The charge's counters for the day and the minute.
      EXPECT_EQ(r.keysAndUnexpiring(), std::make_pair(before + 2, 0LL));
    }
  }
}

// Calls from just before local midnight that reach a store after the key's first charge of the
// new day: a late charge and the refund of an earlier one leave the new day's count standing.
TEST(QuotaStores, CallsFromBeforeMidnightLeaveTheNewDaysCount) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  const tempFolder dir;
  redis r;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const auto midnight = wallClock::from_time_t(std::mktime(&tm));
  const auto deadline = steadyClock::now() + 5s;
  const limitSettings limits{.dailyLimit = 100, .rateLimit = 0};
  // One connection to Redis, so that every store applies the calls in the order given.
  for (const std::string& where :
       {std::string("memory"), "sqlite:" + dir.path + "/quota.db", r.url()}) {
    SCOPED_TRACE(where);
    auto opened = openQuotaStore(where, noEnv, 1);
    ASSERT_TRUE(opened) << opened.error().text();
    quotaStore& store = **opened;
    const quotaCall before{.key = "k",
                           .addresses = 3,
                           .now = midnight - 100ms,
                           .deadline = deadline,
                           .limits = limits};
    ASSERT_TRUE(store.check(before));
    ASSERT_TRUE(store.check({.key = "k",
                             .addresses = 5,
                             .now = midnight + 100ms,
                             .deadline = deadline,
                             .limits = limits}));
    // Late by a hair: counted towards either day, never instead of the new day's count.
    ASSERT_TRUE(store.check({.key = "k",
                             .addresses = 2,
                             .now = midnight - 50ms,
                             .deadline = deadline,
                             .limits = limits}));
    store.refund(before);
    const auto after = store.check({.key = "k",
                                    .peek = true,
                                    .now = midnight + 200ms,
                                    .deadline = deadline,
                                    .limits = limits});
    ASSERT_TRUE(after);
    EXPECT_GE(after->Used, 5);
    EXPECT_LE(after->Used, 7);
  }
}

// Charges of one address, handed to a store at once while it is stalled, and how they ended.
struct flood {
  static constexpr int kCalls = 6000;
  std::mutex m;
  std::condition_variable cv;
  int done = 0, served = 0, refusedAtOnce = 0;  // refused on the submitting thread

  void submit(quotaStore& store) {
    const auto self = std::this_thread::get_id();
    const auto now = wallClock::now();
    for (int i = 0; i < kCalls; ++i) {
      store.submit({.key = "k",
                    .addresses = 1,
                    .now = now,
                    .deadline = steadyClock::now() + 5s,
                    .limits = unlimited},
                   [&, self](quotaResult q) {
                     std::lock_guard<std::mutex> lock(m);
                     ++done;
                     served += q.has_value();
                     refusedAtOnce += !q && std::this_thread::get_id() == self;
                     cv.notify_all();
                   });
    }
  }
  bool allDone() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, 30s, [&] { return done == kCalls; });
  }
  // What the store holds for the key once all is done: what was served, nothing more.
  std::int64_t used(quotaStore& store) {
    const auto now = wallClock::now();
    auto q = store.check({.key = "k",
                          .peek = true,
                          .now = now,
                          .deadline = steadyClock::now() + 5s,
                          .limits = unlimited});
    return q ? q->Used : -1;
  }
};

// While another connection holds the file's write lock, calls pile up for the writer: past its
// bound they are refused at once, nothing waits and nothing grows; the refused charge nothing.
TEST(QuotaStores, SQLiteRefusesAtOnceWhenItsQueueIsFull) {
  const tempFolder dir;
  const std::string file = dir.path + "/quota.db";
  auto store = openQuotaStore("sqlite:" + file, noEnv, 1);
  ASSERT_TRUE(store) << store.error().text();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  flood f;
  f.submit(**store);
  {
    std::lock_guard<std::mutex> lock(f.m);
    // Up to 4,096 wait in the queue and one transaction's worth (256) in the writer's hands.
    EXPECT_GE(f.refusedAtOnce, flood::kCalls - 4096 - 256);
    EXPECT_EQ(f.done, f.refusedAtOnce);
  }
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(f.allDone());
  EXPECT_EQ(f.served, flood::kCalls - f.refusedAtOnce);
  EXPECT_EQ(f.used(**store), f.served);
}

// A refund that waits for another process's write lock holds up no call behind it: the call is
// refused at its own deadline, and the refund lands once the lock is free.
TEST(QuotaStores, SQLiteRefundWaitingForTheLockHoldsUpNoCall) {
  const tempFolder dir;
  const std::string file = dir.path + "/quota.db";
  auto store = openQuotaStore("sqlite:" + file, noEnv, 1);
  ASSERT_TRUE(store) << store.error().text();
  const auto now = wallClock::now();
  const quotaCall charge{.key = "k",
                         .addresses = 3,
                         .now = now,
                         .deadline = steadyClock::now() + 5s,
                         .limits = unlimited};
  ASSERT_TRUE((*store)->check(charge));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  (*store)->refund(charge);
  std::this_thread::sleep_for(20ms);  // the writer has taken the refund alone
  const auto later = wallClock::now();
  std::promise<quotaResult> answer;
  auto answered = answer.get_future();
  (*store)->submit({.key = "k",
                    .addresses = 1,
                    .now = later,
                    .deadline = steadyClock::now() + kQuotaDeadline,
                    .limits = unlimited},
                   [&answer](quotaResult q) { answer.set_value(std::move(q)); });
  // The lock is held for 3 s; the call's deadline is 0.3 s away.
  const bool inTime = answered.wait_for(1500ms) == std::future_status::ready;
  EXPECT_TRUE(inTime);
  std::this_thread::sleep_for(later + 3s - wallClock::now());
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_FALSE(answered.get());
  const auto after = wallClock::now();
  const auto q = (*store)->check({.key = "k",
                                  .peek = true,
                                  .now = after,
                                  .deadline = steadyClock::now() + 5s,
                                  .limits = unlimited});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Used, 0);
}

// While Redis is stalled, calls pile up unanswered: past the store's bound they are refused at
// once on the caller's thread, nothing waits and nothing grows; the refused charge nothing.
TEST(QuotaStores, RedisRefusesAtOnceWhenTooManyCallsAreOut) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  redis r;
  auto store = openQuotaStore(r.url(), noEnv, 2);
  ASSERT_TRUE(store) << store.error().text();
  kill(r.c.pid, SIGSTOP);
  flood f;
  f.submit(**store);
  {
    std::lock_guard<std::mutex> lock(f.m);
    EXPECT_EQ(f.refusedAtOnce, flood::kCalls - 4096);
    EXPECT_EQ(f.done, f.refusedAtOnce);
  }
  kill(r.c.pid, SIGCONT);
  ASSERT_TRUE(f.allDone());
  EXPECT_EQ(f.served, 4096);
  EXPECT_EQ(f.used(**store), f.served);
}

TEST(StateSQLite, TwoProcessesOnOneFileShareTheAllowanceExactly) {
  const tempFolder dir;
  const std::string state = "sqlite:" + dir.path + "/quota.db";
  std::vector<std::unique_ptr<server>> servers;
  for (int i = 0; i < 2; ++i) {
    servers.push_back(std::make_unique<server>(
        std::vector<std::string>{"--state", state, "--daily-limit", "500", "--rate-limit", "0"}));
    ASSERT_GT(servers.back()->port, 0) << servers.back()->c.errText;
  }
  // 500 = 71 batches of 7 and 3 left over.
  EXPECT_EQ(drainAllowance(servers), 497) << servers[0]->c.errText << servers[1]->c.errText;
  cli::Quota q;
  EXPECT_EQ(servers[1]->lookupGranted(&q), 200);
  EXPECT_EQ(q.Used, 498);
}

// Another process holding the file's write lock stalls the writer: lookups get 503 at their
// deadline and charge nothing, /healthz answers, /readyz says not ready until the lock is free.
TEST(StateSQLite, StalledWriterRefusesAndChargesNothing) {
  const tempFolder dir;
  const std::string file = dir.path + "/quota.db";
  server s({"--state", "sqlite:" + file, "--rate-limit", "0"});
  ASSERT_GT(s.port, 0) << s.c.errText;
  ASSERT_EQ(s.batchGranted(2), 200);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // A client that goes away while its lookup waits for the store: its answer is dropped
  // (and, the lock being held past its deadline, nothing charged).
  for (int i = 0; i < 3; ++i) {
    const rawConnection tcp(s.port);
    ASSERT_TRUE(tcp.send(
        "GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * i));
  }
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 3; ++i) refused += s.batch(3) == 503;
    });
  }
  EXPECT_EQ(s.status("/healthz"), 200);
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused, 12);
  EXPECT_EQ(s.status("/readyz"), 503);
  EXPECT_EQ(s.status("/healthz"), 200);

  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(s.readyIs(200));
  cli::Quota q;
  ASSERT_EQ(s.lookupGranted(&q), 200);
  EXPECT_EQ(q.Used, 3);
  EXPECT_EQ(s.stop(), 0);
}

// Requests that a client sends on the same connection while its lookup waits for the store (the
// writer held up by another process's lock) are read only once that lookup is answered, and
// answered in order. Several rounds, with the next requests arriving at different points.
TEST(StateSQLite, RequestsPipelinedBehindAWaitingLookupAreAnsweredInOrder) {
  const tempFolder dir;
  const std::string file = dir.path + "/quota.db";
  server s({"--state", "sqlite:" + file, "--rate-limit", "0"});
  ASSERT_GT(s.port, 0) << s.c.errText;
  const std::string auth = "Host: x\r\nAuthorization: Bearer k\r\n";
  const std::string body = R"({"ips":["1.1.1.1","1.1.1.2"]})";
  const std::string next =
      "GET /api/v1/lookup?ip=bogus HTTP/1.1\r\n" + auth + "\r\n" +
      "POST /api/v1/lookup HTTP/1.1\r\n" + auth + "Content-Type: application/json\r\n" +
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (int round = 0; round < 3; ++round) {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const rawConnection tcp(s.port);
    ASSERT_TRUE(tcp.send("GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\n" + auth + "\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
    // In two pieces: the second comes while the first waits unread.
    ASSERT_TRUE(tcp.send(next.substr(0, 20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(tcp.send(next.substr(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    const std::string text = tcp.readUntilClosed();
    std::vector<std::string> statuses;
    for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
         at = text.find("HTTP/1.1 ", at + 1)) {
      statuses.push_back(text.substr(at + 9, 3));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "400", "200"})) << text;
    EXPECT_NE(text.find(R"("used":)" + std::to_string(3 * round + 3)), std::string::npos) << text;
  }
  EXPECT_EQ(s.stop(), 0);
}

TEST(StateRedis, PasswordComesFromTheEnvironmentOnly) {
  if (access(kRedis, X_OK) != 0) GTEST_SKIP() << "redis-server is not installed";
  redis r(-1, {"--requirepass", "s3cret"});
  server withPassword({"--state", r.url()},
                      {"ORVALE_SERVER_KEYS=k", "ORVALE_SERVER_REDIS_PASSWORD=s3cret"});
  ASSERT_GT(withPassword.port, 0) << withPassword.c.errText;
  EXPECT_EQ(withPassword.lookupGranted(), 200);

  struct Case {
    std::string state;
    std::vector<std::string> env;
    const char* message;
  };
  const Case cases[] = {
      {r.url(), {"ORVALE_SERVER_KEYS=k"}, "无法连接 Redis"},
      {"redis://:s3cret@127.0.0.1:" + std::to_string(r.port),
       {"ORVALE_SERVER_KEYS=k"},
       "密码不能写在命令行上"},
      // A password may hold a "/", which must not pass for the database's.
      {"redis://:s3cret/1@127.0.0.1:" + std::to_string(r.port),
       {"ORVALE_SERVER_KEYS=k"},
       "密码不能写在命令行上"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    child refused;
    spawn(refused, ORVALE_SERVER_BINARY, {"--listen", "127.0.0.1:0", "--state", c.state}, c.env);
    EXPECT_EQ(waitExit(refused), 1);
    EXPECT_NE(refused.errText.find(c.message), std::string::npos) << refused.errText;
    EXPECT_EQ(refused.errText.find("s3cret"), std::string::npos) << refused.errText;
  }
}

TEST(CityData, ClientShowsProvinceAndCityFromAMaxMindFile) {
  const tempFolder dir;
  const std::string city = dir.path + "/city.mmdb", asn = dir.path + "/asn.mmdb";
  const std::string write =
      "perl " ORVALE_SOURCE_DIR "/server/tests/fixtures/write-mmdb.pl " + city + " " + asn;
  ASSERT_EQ(std::system(write.c_str()), 0);
  server s({"--state", "memory", "--mmdb", city, "--mmdb", asn});
  ASSERT_GT(s.port, 0) << s.c.errText;
  child client;
  spawn(client, ORVALE_BINARY, {"1.2.3.4", "2001:db9::1", "8.8.8.8", "10.0.0.1"},
        {"ORVALE_URL=http://127.0.0.1:" + std::to_string(s.port), "ORVALE_API_KEY=k",
         "HOME=" + ::testing::TempDir()});
  const std::string out = readAll(client.out);
  EXPECT_EQ(waitExit(client), 0) << client.errText;
  // Chinese names where the file has them, English where not (the country then by ICU's
  // Chinese name), libloc for what the file does not cover, and reserved ranges as before.
  EXPECT_NE(out.find("1.2.3.4  中国 广东省 深圳市 · Example Telecom\n"), std::string::npos) << out;
  EXPECT_NE(out.find("2001:db9::1  法国 Lyon"), std::string::npos) << out;
  EXPECT_NE(out.find("8.8.8.8  美国 · GOOGLE\n"), std::string::npos) << out;
  EXPECT_NE(out.find("10.0.0.1  私有地址\n"), std::string::npos) << out;

  // Two files of one kind are refused.
  child twice;
  spawn(twice, ORVALE_SERVER_BINARY,
        {"--listen", "127.0.0.1:0", "--state", "memory", "--mmdb", city, "--mmdb", city},
        {"ORVALE_SERVER_KEYS=k"});
  EXPECT_EQ(waitExit(twice), 1);
  EXPECT_NE(twice.errText.find("--mmdb"), std::string::npos) << twice.errText;
}

TEST(CityData, AnswersCarryCodesNetworkAndCoordinatesInBothRequests) {
  const tempFolder dir;
  const std::string nested = dir.path + "/city.mmdb", asn = dir.path + "/asn.mmdb",
                    v4 = dir.path + "/v4.mmdb", v6 = dir.path + "/v6.mmdb";
  const std::string write = "perl " ORVALE_SOURCE_DIR "/server/tests/fixtures/write-mmdb.pl " +
                            nested + " " + asn + " " + v4 + " " + v6;
  ASSERT_EQ(std::system(write.c_str()), 0);
  server s({"--state", "memory", "--mmdb", v4, "--mmdb", v6});
  ASSERT_GT(s.port, 0) << s.c.errText;
  httplib::Client client("127.0.0.1", s.port);
  client.set_read_timeout(5);
  const std::string hangzhou =
      R"("country_code":"CN","asn":45102,"as_name":"Alibaba (US) Technology Co., Ltd.",)"
      R"("network":"223.5.5.0/24","latitude":30.2742,"longitude":120.155,)"
      R"("time_zone":"Asia/Shanghai","postcode":"310000")";
  auto single = client.Get("/api/v1/lookup?ip=223.5.5.5", {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(single);
  ASSERT_EQ(single->status, 200) << single->body;
  EXPECT_NE(single->body.find(R"("location":"中国 浙江省 Hangzhou","region":"亚洲",)" + hangzhou +
                              R"(,"quota":{)"),
            std::string::npos)
      << single->body;
  // The answer names its data's makers, as their licences ask.
  EXPECT_EQ(single->get_header_value("X-Data-Source"),
            "libloc location database, IPFire Development Team, CC BY-SA 4.0; "
            "IP Geolocation by DB-IP, https://db-ip.com, CC BY 4.0");

  auto batch = client.Post("/api/v1/lookup", {{"Authorization", "Bearer k"}},
                           R"({"ips":["223.5.5.5","10.0.0.1","8.8.8.200"]})", "application/json");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->status, 200) << batch->body;
  cli::batchResponse read;
  ASSERT_TRUE(cli::readRecord(batch->body, cli::serviceBatchFields(), read)) << batch->body;
  ASSERT_EQ(read.Results.size(), 3u);
  EXPECT_NE(batch->body.find(hangzhou + "},"), std::string::npos) << batch->body;
  EXPECT_NE(batch->get_header_value("X-Data-Source").find("DB-IP"), std::string::npos);
  // A reserved address gets no detail, one the files do not cover gets libloc's.
  EXPECT_EQ(read.Results[1].Detail.CountryCode, "");
  EXPECT_EQ(read.Results[1].Detail.Network, "");
  EXPECT_EQ(read.Results[2].Detail.CountryCode, "US");
  EXPECT_EQ(read.Results[2].Detail.ASN, 15169);
  EXPECT_EQ(read.Results[2].Detail.Network, "8.8.8.128/25");
  EXPECT_FALSE(read.Results[2].Detail.Latitude);

  // orvale shows the place and keeps its own JSON report as it was.
  child shown;
  spawn(shown, ORVALE_BINARY, {"--json", "223.5.5.5"},
        {"ORVALE_URL=http://127.0.0.1:" + std::to_string(s.port), "ORVALE_API_KEY=k",
         "HOME=" + ::testing::TempDir()});
  const std::string report = readAll(shown.out);
  EXPECT_EQ(waitExit(shown), 0) << shown.errText;
  EXPECT_NE(report.find(R"("location": "中国 浙江省 Hangzhou")"), std::string::npos) << report;
  for (const char* added : {"country_code", "asn", "network", "latitude", "time_zone"}) {
    EXPECT_EQ(report.find(added), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace orvale::server::testsupport
