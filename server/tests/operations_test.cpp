// orvale-server run as an operator runs it: many idle and slow connections, oversized bodies,
// reloads and stops by signal, the operations endpoints and the log, all against the real
// binary on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "child.h"
#include "server/keys.h"
#include "wire/json.h"
#include "wire/records.h"

namespace orvale::server::testsupport {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Asks `holds` again every 10 ms until it is true or `limit` has passed; whether it became true.
template <class Condition>
bool eventually(Condition holds, std::chrono::milliseconds limit = 5s) {
  for (const auto until = clock_type::now() + limit; !holds();) {
    if (clock_type::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An HTTP/2 frame.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload = {}) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string f = {char(n >> 16),      char(n >> 8),      char(n),
                   char(type),         char(flags),       char(stream >> 24),
                   char(stream >> 16), char(stream >> 8), char(stream)};
  return f.append(payload);
}
constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoaway = 7,
                       kWindowUpdate = 8, kContinuation = 9;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

// A request head in HPACK: the method and scheme from the static table, the rest as literals
// with new names, not indexed; with the key "k" unless `withKey` is false.
std::string requestBlock(bool post, std::string_view path, std::string_view extraName = {},
                         std::string_view extraValue = {}, bool withKey = true) {
  std::string block = post ? "\x83\x87" : "\x82\x87";
  // A string's length: an integer with a 7-bit prefix, the Huffman bit clear.
  const auto length = [&](std::size_t n) {
    if (n < 127) {
      block += char(n);
      return;
    }
    block += char(127);
    for (n -= 127; n >= 128; n /= 128) block += char(n % 128 + 128);
    block += char(n);
  };
  const auto literal = [&](std::string_view name, std::string_view value) {
    block += '\0';
    length(name.size());
    block.append(name);
    length(value.size());
    block.append(value);
  };
  literal(":path", path);
  literal(":authority", "localhost");
  if (withKey) literal("authorization", "Bearer k");
  if (!extraName.empty()) literal(extraName, extraValue);
  return block;
}

// HTTP/2 over TLS spoken frame by frame, for what client libraries never do: drip a body, hold
// an answer back by flow control.
class h2Connection {
 public:
  explicit h2Connection(int port, std::string_view settings = {}, const char* from = kNormalClient)
      : tcp_(port, from) {
    signal(SIGPIPE, SIG_IGN);  // a write after the server's close fails instead
    static constexpr unsigned char alpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(ssl_, alpn, sizeof alpn);
    SSL_set_fd(ssl_, tcp_.fd);
    const unsigned char* chosen = nullptr;
    unsigned chosenSize = 0;
    if (SSL_connect(ssl_) == 1) SSL_get0_alpn_selected(ssl_, &chosen, &chosenSize);
    ok_ = chosenSize == 2 && std::memcmp(chosen, "h2", 2) == 0 &&
          write("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, settings));
  }
  ~h2Connection() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  h2Connection(const h2Connection&) = delete;
  h2Connection& operator=(const h2Connection&) = delete;
  bool ok() const { return ok_; }
  bool write(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }
  // Reads for up to `limit`; false once the server has closed the connection.
  bool read(std::chrono::milliseconds limit) {
    const auto deadline = clock_type::now() + limit;
    char buf[16384];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      pollfd p{tcp_.fd, POLLIN, 0};
      if (SSL_pending(ssl_) == 0 &&
          poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
        return true;
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The frames received so far, as (type, flags, stream) triples.
  std::vector<std::array<std::uint32_t, 3>> frames() const {
    std::vector<std::array<std::uint32_t, 3>> out;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received_[i]); };
    for (std::size_t at = 0; at + 9 <= received_.size();) {
      const std::size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
      out.push_back({byte(at + 3), byte(at + 4),
                     std::uint32_t(byte(at + 5) & 0x7F) << 24 | byte(at + 6) << 16 |
                         byte(at + 7) << 8 | byte(at + 8)});
      at += 9 + length;
    }
    return out;
  }
  // The error code of the first GOAWAY received, or -1.
  std::int64_t goawayCode() const {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received_[i]); };
    for (std::size_t at = 0; at + 9 <= received_.size();) {
      const std::size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
      if (byte(at + 3) == kGoaway && at + 17 <= received_.size()) {
        return std::int64_t{byte(at + 13)} << 24 | byte(at + 14) << 16 | byte(at + 15) << 8 |
               byte(at + 16);
      }
      at += 9 + length;
    }
    return -1;
  }
  // How many streams were reset with REFUSED_STREAM.
  int refusedStreams() const {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received_[i]); };
    int n = 0;
    for (std::size_t at = 0; at + 9 <= received_.size();) {
      const std::size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
      if (byte(at + 3) == kRstStream && at + 13 <= received_.size()) {
        n += (byte(at + 9) | byte(at + 10) | byte(at + 11)) == 0 && byte(at + 12) == 7;
      }
      at += 9 + length;
    }
    return n;
  }
  // The payload of the first HEADERS frame received on `stream`.
  std::string headerBlock(std::uint32_t stream) const {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received_[i]); };
    for (std::size_t at = 0; at + 9 <= received_.size();) {
      const std::size_t length = byte(at) << 16 | byte(at + 1) << 8 | byte(at + 2);
      const std::uint32_t id = std::uint32_t(byte(at + 5) & 0x7F) << 24 | byte(at + 6) << 16 |
                               byte(at + 7) << 8 | byte(at + 8);
      if (byte(at + 3) == kHeaders && id == stream) return received_.substr(at + 9, length);
      at += 9 + length;
    }
    return {};
  }
  bool got(std::uint8_t type, std::uint8_t flags = 0) const {
    const auto f = frames();
    return std::any_of(f.begin(), f.end(),
                       [&](const auto& x) { return x[0] == type && (x[1] & flags) == flags; });
  }

 private:
  rawConnection tcp_;
  SSL_CTX* ctx_ = SSL_CTX_new(TLS_client_method());
  SSL* ssl_ = SSL_new(ctx_);
  bool ok_ = false;
  std::string received_;
};

// AddressSanitizer's allocator keeps freed memory in quarantine: a server built with it neither
// holds nor gives back memory as the plain one does, so memory bounds are checked only there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif

std::int64_t rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

std::string batchBody(int n) {
  cli::batchRequest b;
  for (int i = 0; i < n; ++i) b.IPs.push_back("8.8." + std::to_string(i) + ".8");
  return cli::writeJSON(b, {});
}

std::string postHead(const std::string& key, std::size_t length) {
  return "POST /api/v1/lookup HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

int statusOf(const std::string& response) {
  return response.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(response.c_str() + 9) : -1;
}

// An orvale-server on a free loopback port with the given extra arguments and keys.
class Server {
 public:
  Server(std::vector<std::string> extra, std::vector<std::string> env = {"ORVALE_SERVER_KEYS=k"}) {
    // No load balancer watches a test's server: it stops without the grace, and an idle
    // kept-alive connection holds its stop up for no more than a few seconds.
    std::vector<std::string> args = {"--listen",      "127.0.0.1:0", "--state",      "memory",
                                     "--drain-grace", "0",           "--drain-time", "3s"};
    args.insert(args.end(), extra.begin(), extra.end());
    spawn(c_, ORVALE_SERVER_BINARY, args, env);
    port_ = listeningPort(c_);
  }
  ~Server() {
    if (c_.pid > 0) kill(c_.pid, SIGKILL);
  }
  int port() const { return port_; }
  pid_t pid() const { return c_.pid; }
  child& process() { return c_; }
  int get(const std::string& target, const std::string& key = "k", std::string* body = nullptr) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(5);
    auto res = client.Get(target, {{"Authorization", "Bearer " + key}});
    if (body && res) *body = res->body;
    return res ? res->status : -1;
  }
  // Reads the log until `marker` appears.
  bool logged(std::string_view marker, std::chrono::milliseconds limit = 5s) {
    return readUntil(c_.err, c_.errText, marker, limit);
  }
  int stop(int sig = SIGTERM) {
    kill(c_.pid, sig);
    return waitExit(c_);
  }

 private:
  child c_;
  int port_ = -1;
};

TEST(Operations, SecondServerOnTheSameAddressFailsAtStart) {
  Server first({});
  ASSERT_GT(first.port(), 0);
  child second;
  spawn(second, ORVALE_SERVER_BINARY,
        {"--state", "memory", "--listen", "127.0.0.1:" + std::to_string(first.port())},
        {"ORVALE_SERVER_KEYS=k"});
  EXPECT_EQ(waitExit(second), 1);
  EXPECT_NE(second.errText.find("地址已被占用"), std::string::npos) << second.errText;
  EXPECT_EQ(first.get("/api/v1/lookup?ip=8.8.8.8"), 200);
}

TEST(Operations, IdleAndSlowConnectionsNeitherBlockOthersNorStayForever) {
  // All held, past the per-address limit: the timeouts are what this is about.
  Server s(
      {"--header-timeout", "2s", "--idle-timeout", "3s", "--max-connections-per-address", "0"});
  ASSERT_GT(s.port(), 0);
  std::vector<std::unique_ptr<rawConnection>> idle, slow;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<rawConnection>(s.port(), "127.0.0.2"));
  }
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<rawConnection>(s.port(), "127.0.0.2"));
  }
  // The slow ones drip a request head, a byte at a time.
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    const std::string head = "GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\n";
    for (std::size_t i = 0; dripping && i < head.size(); ++i) {
      for (auto& c : slow) c->send(head.substr(i, 1));
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto started = clock_type::now();
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8"), 200);
  EXPECT_LT(clock_type::now() - started, 1s);

  // Past the limits both kinds are closed by the server.
  EXPECT_TRUE(slow.front()->closedWithin(4s)) << "slow-drip connection still open";
  EXPECT_TRUE(idle.back()->closedWithin(4s)) << "idle connection still open";
  dripping = false;
  drip.join();
  EXPECT_EQ(s.stop(), 0) << s.process().errText;
}

TEST(Operations, BusyConnectionsOutliveTheIdleLimit) {
  Server s({"--idle-timeout", "1s"});
  ASSERT_GT(s.port(), 0);
  // The same request again and again, for three times the idle limit, on one connection.
  rawConnection c(s.port());
  const std::string request =
      "GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n";
  const auto until = clock_type::now() + 3s;
  int answered = 0;
  while (clock_type::now() < until) {
    ASSERT_TRUE(c.send(request)) << "after " << answered << " answers";
    const std::string answer = c.readResponse();
    ASSERT_EQ(statusOf(answer), 200) << "after " << answered << " answers: " << answer;
    ++answered;
    std::this_thread::sleep_for(200ms);
  }
  // Left alone, it goes.
  EXPECT_TRUE(c.closedWithin(3s));
  EXPECT_EQ(s.stop(), 0) << s.process().errText;
}

TEST(Operations, HTTP2RequestsMustArriveWithinTheHeaderLimit) {
  const selfSignedCertificate certificate;
  ASSERT_TRUE(certificate.made);
  Server s({"--header-timeout", "1s", "--idle-timeout", "5s", "--tls-cert", certificate.cert.path,
            "--tls-key", certificate.key.path});
  ASSERT_GT(s.port(), 0);
  {
    // A body dripped a byte or two at a time: every read is new, but the request never ends.
    h2Connection c(s.port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.write(frame(kHeaders, kEndHeaders, 1,
                              requestBlock(true, "/api/v1/lookup", "content-length", "1000"))));
    const auto started = clock_type::now();
    bool open = true;
    for (int i = 0; open && clock_type::now() - started < 5s; ++i) {
      open = c.write(frame(kData, 0, 1, std::string(1 + i % 2, ' '))) && c.read(200ms);
    }
    EXPECT_FALSE(open);
    EXPECT_LT(clock_type::now() - started, 3s);
  }
  {
    // A hundred bodies begun at once, none finished: more than a few bodies' worth of memory.
    h2Connection c(s.port());
    ASSERT_TRUE(c.ok());
    bool open = true;
    for (std::uint32_t id = 1; open && id < 200; id += 2) {
      open = c.write(frame(kHeaders, kEndHeaders, id,
                           requestBlock(true, "/api/v1/lookup", "content-length", "65000"))) &&
             c.write(frame(kData, 0, id, std::string(16000, ' ')));
    }
    const auto sent = clock_type::now();
    while (open && clock_type::now() - sent < 2s) open = c.read(100ms);
    EXPECT_FALSE(open);
  }
  EXPECT_EQ(s.stop(), 0) << s.process().errText;
}

// An HTTP/2 request still arriving is cut at the header limit by the monotonic clock: h2o stamps
// it with the wall clock, which is set back 30 s here while it arrives.
TEST(Operations, HTTP2RequestsAreTimedThroughAClockSetBack) {
  if (access(kFaketime, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
  const selfSignedCertificate certificate;
  ASSERT_TRUE(certificate.made);
  const tempFolder dir;
  const fakeClock serverClock(dir, "server");
  Server s({"--header-timeout", "1s", "--idle-timeout", "20s", "--tls-cert", certificate.cert.path,
            "--tls-key", certificate.key.path},
           serverClock.env({"ORVALE_SERVER_KEYS=k"}));
  ASSERT_GT(s.port(), 0);
  h2Connection c(s.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.write(frame(kHeaders, kEndHeaders, 1,
                            requestBlock(true, "/api/v1/lookup", "content-length", "9"))));
  const auto sent = clock_type::now();
  // The answer to a PING sent after the head says that the server has stamped the request.
  constexpr std::uint8_t kPing = 6, kAck = 1;
  ASSERT_TRUE(c.write(frame(kPing, 0, 0, std::string(8, 'p'))));
  while (!c.got(kPing, kAck) && clock_type::now() - sent < 2s) c.read(50ms);
  ASSERT_TRUE(c.got(kPing, kAck));
  serverClock.set("-30");
  bool open = true;
  while (open && clock_type::now() - sent < 5s) open = c.read(100ms);
  EXPECT_FALSE(open);
  EXPECT_GE(clock_type::now() - sent, 900ms);
  EXPECT_LT(clock_type::now() - sent, 2500ms);
  // Its exit is not judged: under libfaketime the sanitizer build's shutdown may abort in a
  // timed wait that the library shifted.
}

TEST(Operations, OversizedBodiesAreRefusedWithoutBeingBuffered) {
  Server s({"--max-body", "65536"});
  ASSERT_GT(s.port(), 0);
  {
    // A declared gigabyte: refused from the head alone.
    rawConnection c(s.port());
    ASSERT_TRUE(c.send(postHead("k", 1'000'000'000)));
    const std::string answer = c.readUntilClosed(2s);
    EXPECT_EQ(statusOf(answer), 413) << answer;
    EXPECT_NE(answer.find("\"payload_too_large\""), std::string::npos) << answer;
  }
  const std::int64_t before = rssKiB(s.pid());
  {
    // A chunked body: refused once it passes the limit; the server then closes the connection,
    // so sending stops long before 64 MiB.
    rawConnection c(s.port());
    ASSERT_TRUE(
        c.send("POST /api/v1/lookup HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
               "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    std::size_t sent = 0;
    while (sent < 64u << 20 && c.send(chunk)) sent += 0x10000;
    const std::string answer = c.readUntilClosed(2s);
    EXPECT_EQ(statusOf(answer), 413) << answer.substr(0, 200);
    EXPECT_LT(sent, 64u << 20);
  }
  EXPECT_LT(rssKiB(s.pid()) - before, 16 * 1024) << "the server buffered the body";
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8"), 200);
}

TEST(Operations, HeadsThatBreakHTTP11RulesAreRefusedAndEndTheConnection) {
  Server s({});
  ASSERT_GT(s.port(), 0);
  const std::string body = batchBody(1);
  const std::string smuggled =
      "GET /api/v1/lookup?ip=9.9.9.9 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n";
  const std::string start =
      "POST /api/v1/lookup HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
      "Content-Type: application/json\r\n";
  const std::string length = std::to_string(body.size());
  char chunkSize[16];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx", body.size());
  struct Case {
    std::string name, head, rest;
  };
  const Case cases[] = {
      {"two lengths", "Content-Length: " + length + "\r\nContent-Length: 200\r\n", body + smuggled},
      {"length and chunks", "Content-Length: 200\r\nTransfer-Encoding: chunked\r\n",
       std::string(chunkSize) + "\r\n" + body + "\r\n0\r\n\r\n" + smuggled},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       std::string(chunkSize) + "\r\n" + body + "\r\n0\r\n\r\n" + smuggled},
      {"two hosts", "Host: y\r\nContent-Length: " + length + "\r\n", body + smuggled},
      {"two credentials", "Authorization: Bearer other\r\nContent-Length: " + length + "\r\n",
       body + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawConnection conn(s.port());
    ASSERT_TRUE(conn.send(start + c.head + "\r\n" + c.rest));
    const std::string answer = conn.readUntilClosed(3s);
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
  }
  // HTTP/1.1 without Host is refused too; HTTP/1.0 needs none.
  for (const std::string version : {"1.1", "1.0"}) {
    rawConnection conn(s.port());
    ASSERT_TRUE(conn.send("GET /api/v1/lookup?ip=8.8.8.8 HTTP/" + version +
                          "\r\nAuthorization: Bearer k\r\n\r\n"));
    EXPECT_EQ(statusOf(conn.readResponse()), version == "1.1" ? 400 : 200) << version;
  }
  // The same length given twice is no doubt.
  rawConnection twice(s.port());
  ASSERT_TRUE(twice.send(start + "Content-Length: " + length + "\r\nContent-Length: " + length +
                         "\r\n\r\n" + body));
  EXPECT_EQ(statusOf(twice.readResponse()), 200);
}

TEST(Operations, ReloadSwapsKeysAndKeepsThemWhenTheNewOnesAreBroken) {
  const tempFile keys("orvale-reload-keys.txt", "old-key\nshared-key\n");
  Server s({"--keys", keys.path}, {});
  ASSERT_GT(s.port(), 0) << s.process().errText;
  ASSERT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8", "old-key"), 200);

  // A batch is on its way when the signal comes; it completes.
  const std::string body = batchBody(100);
  rawConnection inFlight(s.port());
  ASSERT_TRUE(inFlight.send(postHead("shared-key", body.size()) + body.substr(0, 100)));
  std::ofstream(keys.path, std::ios::trunc) << "new-key\nshared-key\n";
  kill(s.pid(), SIGHUP);
  ASSERT_TRUE(s.logged("已重新加载")) << s.process().errText;
  ASSERT_TRUE(inFlight.send(body.substr(100)));
  std::string answer;
  readUntil(inFlight.fd, answer, "\"quota\"", 5s);
  EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 300);

  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8", "new-key"), 200);
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8", "old-key"), 401);

  // A keys file that cannot be read: the reload fails, says why, and nothing changes.
  std::filesystem::remove(keys.path);
  std::filesystem::create_directory(keys.path);
  kill(s.pid(), SIGHUP);
  EXPECT_TRUE(s.logged("重新加载失败")) << s.process().errText;
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8", "new-key"), 200);
  std::filesystem::remove(keys.path);
  EXPECT_EQ(s.stop(), 0) << s.process().errText;
}

TEST(Operations, TermLetsABatchInFlightFinishThenExitsZero) {
  Server s({});
  ASSERT_GT(s.port(), 0);
  const std::string body = batchBody(100);
  rawConnection c(s.port());
  ASSERT_TRUE(c.send(postHead("k", body.size()) + body.substr(0, 50)));
  // The server has the head before the signal.
  ASSERT_TRUE(eventually([&] { return c.serverSide(s.port()).readAll; }));
  kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.logged("停止接受新连接")) << s.process().errText;
  ASSERT_TRUE(c.send(body.substr(50)));
  const std::string answer = c.readUntilClosed(5s);
  EXPECT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
  EXPECT_NE(answer.find("\"results\""), std::string::npos);
  EXPECT_EQ(waitExit(s.process()), 0) << s.process().errText;
}

// A balancer's pool of kept-alive connections: SIGTERM turns /healthz to 503 at once and, for
// the grace, everything is served as before; then the next answer on a kept-alive connection
// says "Connection: close", and one that stays idle is closed only when the drain ends.
TEST(Operations, TermServesThroughTheGraceAndClosesNoConnectionUnderItsClient) {
  Server s({"--drain-grace", "1s", "--drain-time", "3s"});
  ASSERT_GT(s.port(), 0);
  const std::string request =
      "GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n";
  rawConnection busy(s.port()), idle(s.port());
  for (const rawConnection* c : {&busy, &idle}) {
    ASSERT_TRUE(c->send(request));
    ASSERT_EQ(statusOf(c->readResponse()), 200);
  }
  kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.logged("/healthz 已返回 503")) << s.process().errText;
  EXPECT_EQ(s.get("/healthz"), 503);
  ASSERT_TRUE(busy.send(request));
  std::string answer = busy.readResponse();
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer;

  ASSERT_TRUE(s.logged("停止接受新连接")) << s.process().errText;
  ASSERT_TRUE(busy.send(request));
  answer = busy.readResponse();
  EXPECT_EQ(statusOf(answer), 200);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(busy.closedWithin(2s));
  EXPECT_FALSE(idle.closedWithin(1s)) << "an idle kept-alive connection closed mid-drain";
  EXPECT_TRUE(idle.closedWithin(4s));
  EXPECT_EQ(waitExit(s.process()), 0) << s.process().errText;
}

// Behind a proxy the log names the client the proxy names, and only if that proxy is trusted.
TEST(Operations, TrustedProxiesNameTheClientInTheLog) {
  const struct {
    std::vector<std::string> args;
    std::string peer;
  } cases[] = {
      {{"--trusted-proxies", "127.0.0.0/8"}, "\"peer\":\"203.0.113.7\""},
      {{"--trusted-proxies", "10.0.0.0/8"}, "\"peer\":\"127.0.0.1:"},
      {{}, "\"peer\":\"127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    Server s(c.args);
    ASSERT_GT(s.port(), 0);
    rawConnection conn(s.port());
    ASSERT_TRUE(
        conn.send("GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                  "k\r\nX-Forwarded-For: 1.2.3.4, 203.0.113.7\r\n\r\n"));
    EXPECT_EQ(statusOf(conn.readResponse()), 200);
    EXPECT_TRUE(s.logged(c.peer)) << s.process().errText;
  }
}

// nginx in front of two replicas, with kept-alive connections to both, under a steady stream of
// POSTs (which nginx sends to no second replica once one has failed them): stopping one replica
// loses none.
TEST(Operations, ABalancerLosesNoRequestWhenAReplicaStops) {
  constexpr const char* kNginx = "/usr/sbin/nginx";
  if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed (Debian nginx-light)";
  const std::vector<std::string> common = {"--rate-limit", "0", "--daily-limit", "0"};
  std::vector<std::string> stopping = common;
  stopping.insert(stopping.end(), {"--drain-grace", "1s", "--drain-time", "4s"});
  Server leaving(stopping), staying(common);
  ASSERT_GT(leaving.port(), 0);
  ASSERT_GT(staying.port(), 0);

  const std::filesystem::path dir =
      ::testing::TempDir() + "orvale-nginx-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const int port = freePort();
  ASSERT_GT(port, 0);
  const std::string d = dir.string();
  std::ofstream(dir / "nginx.conf")
      << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d
      << "/error.log;\nevents { worker_connections 512; }\nhttp {\n  access_log off;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  upstream replicas {\n    server 127.0.0.1:" << leaving.port()
      << " max_fails=1 fail_timeout=30s;\n    server 127.0.0.1:" << staying.port()
      << ";\n    keepalive 32;\n  }\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n    location / {\n"
      << "      proxy_pass http://replicas;\n      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n    }\n  }\n}\n";
  child nginx;
  spawn(nginx, kNginx, {"-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}, {});
  ASSERT_GT(nginx.pid, 0);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    rawConnection probe(port);
    up = probe.fd >= 0;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(up) << readAll(nginx.err);

  const std::string body = batchBody(5);
  std::atomic<bool> running{true};
  // The logs are read as they come, so that no replica ever waits on a full pipe.
  std::thread leavingLog([&] { leaving.logged("已停止", 30s); });
  std::thread stayingLog([&] {
    while (running) staying.logged("\x01", 100ms);
  });
  std::atomic<int> answered{0}, failed{0};
  std::mutex seenMutex;
  std::set<std::string> seen;  // what the failures were
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_read_timeout(10);
      while (running) {
        auto res =
            c.Post("/api/v1/lookup", {{"Authorization", "Bearer k"}}, body, "application/json");
        if (res && res->status == 200) {
          ++answered;
        } else {
          ++failed;
          const std::lock_guard hold(seenMutex);
          seen.insert(res ? std::to_string(res->status) : httplib::to_string(res.error()));
        }
      }
    });
  }
  const auto waitFor = [&](int n) {
    for (int i = 0; i < 500 && answered < n; ++i) std::this_thread::sleep_for(10ms);
  };
  waitFor(200);
  kill(leaving.pid(), SIGTERM);
  leavingLog.join();
  EXPECT_EQ(waitExit(leaving.process(), 15s), 0);
  const int atExit = answered;
  waitFor(atExit + 200);
  running = false;
  for (auto& t : clients) t.join();
  stayingLog.join();
  kill(nginx.pid, SIGTERM);
  waitExit(nginx);
  std::string errors;
  std::getline(std::ifstream(dir / "error.log"), errors, '\0');
  std::filesystem::remove_all(dir);
  EXPECT_GT(answered, atExit) << "the other replica took over nothing";
  std::string kinds;
  for (const auto& k : seen) kinds += k + " ";
  EXPECT_EQ(failed, 0) << "of " << answered << " answered (" << kinds << "); nginx said:\n"
                       << errors;
}

// One sample line of the exposition format: name, optional labels, value.
const std::regex kSample(R"re(([a-z_]+)(\{[^}]*\})? ([0-9.e+-]+|\+Inf))re");

std::map<std::string, double> parseMetrics(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kSample)) << line;
    EXPECT_EQ(m[1].str().rfind("orvale_server_", 0), 0u) << line;
    samples[m[1].str() + m[2].str()] = std::stod(m[3].str());
  }
  return samples;
}

TEST(Operations, TermSendsHTTP2ClientsGoawayAndFinishesTheirAnswers) {
  const selfSignedCertificate certificate;
  ASSERT_TRUE(certificate.made);
  Server s({"--tls-cert", certificate.cert.path, "--tls-key", certificate.key.path});
  ASSERT_GT(s.port(), 0);
  h2Connection idle(s.port());
  // An initial stream window of 100 bytes holds the answer back until the client says more.
  const std::string smallWindow = {0, 4, 0, 0, 0, 100};
  h2Connection held(s.port(), smallWindow);
  ASSERT_TRUE(idle.ok() && held.ok());
  ASSERT_TRUE(held.write(frame(kHeaders, kEndHeaders | kEndStream, 1,
                               requestBlock(false, "/api/v1/lookup?ip=8.8.8.8"))));
  for (int i = 0; i < 20 && !held.got(kData); ++i) held.read(100ms);
  ASSERT_TRUE(held.got(kData));
  ASSERT_FALSE(held.got(kData, kEndStream));

  kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.logged("停止接受新连接")) << s.process().errText;
  // The drain closes the idle connection (a second after it began); the held answer stays.
  const auto closedBy = clock_type::now() + 5s;
  while (idle.read(100ms) && clock_type::now() < closedBy) {
  }
  ASSERT_FALSE(idle.read(0ms)) << "the idle connection was not closed";
  EXPECT_TRUE(idle.got(kGoaway));
  ASSERT_TRUE(held.write(frame(kWindowUpdate, 0, 1, std::string{0, 1, 0, 0})));
  while (held.read(5s)) {
  }
  EXPECT_TRUE(held.got(kData, kEndStream)) << "the answer was cut";
  EXPECT_TRUE(held.got(kGoaway));
  EXPECT_EQ(waitExit(s.process()), 0) << s.process().errText;
}

TEST(Operations, TermUnderLoadLosesNoAnswerItLogged) {
  Server s({"--rate-limit", "0", "--daily-limit", "0"});
  ASSERT_GT(s.port(), 0);
  const std::string body = batchBody(20);
  const std::string request = postHead("k", body.size()) + body;
  // Clients that send the next request as soon as an answer is in: some of those requests
  // cross the close of an idle connection when the server stops.
  std::atomic<int> received{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      for (bool open = true; open;) {
        rawConnection c(s.port());
        if (c.fd < 0) return;
        for (;;) {
          if (!c.send(request)) break;
          const std::string answer = c.readResponse(3s);
          if (statusOf(answer) != 200 || answer.find("\"quota\"") == std::string::npos) break;
          ++received;
          if (answer.find("Connection: close") != std::string::npos) break;
        }
        open = received < 1'000'000;
      }
    });
  }
  // The log is read as it comes, so that the server never waits on a full pipe.
  std::thread logReader([&] { s.logged("已停止", 30s); });
  // The signal comes while every client is sending.
  EXPECT_TRUE(eventually([&] { return received >= 200; }, 10s));
  kill(s.pid(), SIGTERM);
  logReader.join();
  EXPECT_EQ(waitExit(s.process()), 0) << s.process().errText;
  for (auto& t : clients) t.join();
  const std::string& log = s.process().errText;
  int logged = 0;
  for (std::size_t at = 0; (at = log.find("\"status\":200", at)) != std::string::npos; ++at) {
    ++logged;
  }
  EXPECT_GT(received, 100);
  EXPECT_EQ(logged, received.load());
}

TEST(Operations, HealthChecksGetInWhenTheMainListenersAreFull) {
  Server s({"--max-connections", "5", "--metrics-listen", "127.0.0.1:0"});
  ASSERT_GT(s.port(), 0);
  const int opsPort = listeningPorts(s.process()).back();
  // Each with a request under way, so that none can make room for another.
  std::vector<std::unique_ptr<rawConnection>> busy;
  for (int i = 0; i < 5; ++i) {
    busy.push_back(std::make_unique<rawConnection>(s.port()));
    busy.back()->send("GET /healthz HTTP/1.1\r\n");
  }
  // All five are counted, their heads read: the server has accepted them.
  EXPECT_TRUE(eventually([&] {
    return std::ranges::all_of(busy,
                               [&](const auto& c) { return c->serverSide(s.port()).readAll; });
  }));
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8"), 503);
  httplib::Client ops("127.0.0.1", opsPort);
  auto health = ops.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

constexpr std::string_view kHealthRequest = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kLookupRequest =
    "GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n\r\n";

// An address at its connection limit is turned away while another is served; a trusted proxy
// carries many clients and has no such limit.
TEST(Slots, AnAddressAtItsLimitIsTurnedAwayWhileAnotherIsServed) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool fourthServed;
  };
  const Case cases[] = {
      {"limited", {"--max-connections-per-address", "3"}, false},
      {"a trusted proxy",
       {"--max-connections-per-address", "3", "--trusted-proxies", "127.0.0.2"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s(c.extra);
    ASSERT_GT(s.port(), 0);
    std::vector<std::unique_ptr<rawConnection>> held;
    for (int i = 0; i < 3; ++i)
      held.push_back(std::make_unique<rawConnection>(s.port(), "127.0.0.2"));
    EXPECT_TRUE(eventually([&] {
      return std::ranges::all_of(held,
                                 [&](const auto& h) { return h->serverSide(s.port()).accepted; });
    }));
    const auto askHealth = [&] {
      rawConnection fourth(s.port(), "127.0.0.2");
      if (!fourth.send(kHealthRequest)) return -1;
      return statusOf(fourth.readResponse());
    };
    EXPECT_EQ(askHealth(), c.fourthServed ? 200 : 503);
    EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8"), 200);
    // A slot given back is free again.
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return askHealth() == 200; }));
  }
}

// At --max-connections a newcomer takes the place of the connection idle longest, on whichever
// loop serves it; a connection with a request under way is never taken.
TEST(Slots, AtTheCapTheIdlestConnectionMakesRoom) {
  Server s({"--max-connections", "4", "--threads", "2", "--header-timeout", "30s",
            "--metrics-listen", "127.0.0.1:0"});
  ASSERT_GT(s.port(), 0);
  httplib::Client ops("127.0.0.1", listeningPorts(s.process()).back());
  const auto metric = [&](const std::string& name) {
    const auto got = ops.Get("/metrics");
    return got ? parseMetrics(got->body)[name] : -1;
  };
  // The oldest has a head under way; then three idle ones, the first kept alive after an
  // answer.
  rawConnection busy(s.port(), "127.0.0.2");
  ASSERT_TRUE(busy.send("GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\n"));
  EXPECT_TRUE(eventually([&] { return busy.serverSide(s.port()).readAll; }));
  std::vector<std::unique_ptr<rawConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<rawConnection>(s.port(), "127.0.0.2"));
    EXPECT_TRUE(eventually([&] { return idle.back()->serverSide(s.port()).accepted; }));
    if (i == 0) {
      ASSERT_TRUE(idle[0]->send(kLookupRequest));
      EXPECT_EQ(statusOf(idle[0]->readResponse()), 200);
    }
  }
  // Once both loops have seen them idle, a newcomer is served and the idlest goes.
  EXPECT_TRUE(eventually([&] { return metric("orvale_server_idle_connections") == 3; }));
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8"), 200);
  EXPECT_TRUE(idle[0]->closedWithin(2s));
  EXPECT_FALSE(idle[1]->closedWithin(100ms));
  EXPECT_FALSE(idle[2]->closedWithin(0ms));
  ASSERT_TRUE(busy.send("Host: x\r\nAuthorization: Bearer k\r\n\r\n"));
  EXPECT_EQ(statusOf(busy.readResponse()), 200);
  EXPECT_EQ(metric("orvale_server_connections_evicted_total"), 1);
}

// A kept-alive connection whose request is in the kernel, not yet read by its loop (which was
// held up: here the whole process is stopped), is not idle: a newcomer at the cap that the loop
// accepts first is turned away rather than costing that request.
TEST(Slots, ARequestNotYetReadIsNeverTakenForIdle) {
  Server s({"--max-connections", "1", "--threads", "1", "--metrics-listen", "127.0.0.1:0"});
  ASSERT_GT(s.port(), 0);
  httplib::Client ops("127.0.0.1", listeningPorts(s.process()).back());
  rawConnection kept(s.port(), "127.0.0.2");
  ASSERT_TRUE(kept.send(kLookupRequest));
  ASSERT_EQ(statusOf(kept.readResponse()), 200);
  EXPECT_TRUE(eventually([&] {
    const auto got = ops.Get("/metrics");
    return got && parseMetrics(got->body)["orvale_server_idle_connections"] == 1;
  }));
  ASSERT_EQ(kill(s.pid(), SIGSTOP), 0);
  // The stop takes effect when each thread next runs: until then a loop could still accept the
  // newcomer, and find the other connection idle, as its request is not sent yet.
  const auto allStopped = [&] {
    const std::filesystem::path tasks = "/proc/" + std::to_string(s.pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::string stat;
      std::getline(std::ifstream(task.path() / "stat"), stat);
      const std::size_t name = stat.rfind(')');
      if (name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] != 'T') {
        return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(eventually(allStopped));
  rawConnection newcomer(s.port(), "127.0.0.1");
  const bool sent = kept.send(kLookupRequest);
  ASSERT_EQ(kill(s.pid(), SIGCONT), 0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(statusOf(kept.readResponse()), 200);
  EXPECT_TRUE(newcomer.send(kLookupRequest));
  EXPECT_EQ(statusOf(newcomer.readResponse()), 503);
}

// One address holds every connection it can and asks /healthz on each every second or so,
// taking back at once what is closed: the other address's requests neither wait nor fail,
// whether the per-address limit stops it or the cap does.
TEST(Slots, ConnectionsHeldByOneAddressNeverKeepAnotherOut) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string stoppedBy;  // the counter of what held the attacker back
  };
  const Case cases[] = {
      {"the per-address limit",
       {"--max-connections", "64", "--max-connections-per-address", "32"},
       "orvale_server_connections_address_refused_total"},
      {"the cap",
       {"--max-connections", "64", "--max-connections-per-address", "0"},
       "orvale_server_connections_evicted_total"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.extra;
    args.insert(args.end(), {"--metrics-listen", "127.0.0.1:0"});
    Server s(args);
    ASSERT_GT(s.port(), 0);
    httplib::Client ops("127.0.0.1", listeningPorts(s.process()).back());
    const auto metric = [&](const std::string& name) {
      const auto got = ops.Get("/metrics");
      return got ? parseMetrics(got->body)[name] : -1;
    };
    std::atomic<bool> attacking{true}, holding{false};
    std::thread attacker([&] {
      std::vector<std::unique_ptr<rawConnection>> held;
      for (int i = 0; i < 100; ++i) {
        held.push_back(std::make_unique<rawConnection>(s.port(), "127.0.0.2"));
      }
      holding = true;
      for (std::size_t i = 0; attacking; i = (i + 1) % held.size()) {
        if (!held[i] || !held[i]->send(kHealthRequest) || held[i]->readResponse(1s).empty()) {
          held[i] = std::make_unique<rawConnection>(s.port(), "127.0.0.2");
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    // The attacker has taken what it can, and holds it.
    EXPECT_TRUE(
        eventually([&] { return holding && metric("orvale_server_idle_connections") >= 30; }));
    int served = 0;
    auto slowest = clock_type::duration::zero();
    for (int i = 0; i < 50; ++i) {
      const auto began = clock_type::now();
      served += s.get("/api/v1/lookup?ip=8.8.8.8") == 200;
      slowest = std::max(slowest, clock_type::now() - began);
      std::this_thread::sleep_for(20ms);
    }
    attacking = false;
    attacker.join();
    EXPECT_EQ(served, 50);
    EXPECT_LT(slowest, 1s);
    EXPECT_GT(metric(c.stoppedBy), 0);
  }
}

TEST(Operations, HealthAndMetricsNeedNoKeyAndCountersMove) {
  Server s({"--metrics-listen", "127.0.0.1:0"});
  ASSERT_GT(s.port(), 0);
  // The metrics listener is the last address of the start-up line.
  const int opsPort = listeningPorts(s.process()).back();
  ASSERT_NE(opsPort, s.port());
  httplib::Client ops("127.0.0.1", opsPort);
  auto health = ops.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  auto ready = ops.Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready\n");

  const std::string lookups =
      R"(orvale_server_requests_total{route="lookup",method="GET",status="200"})";
  auto before = ops.Get("/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  auto first = parseMetrics(before->body);
  const auto build = std::find_if(first.begin(), first.end(), [](const auto& sample) {
    return sample.first.rfind("orvale_server_build_info{version=\"0.1.0", 0) == 0;
  });
  ASSERT_NE(build, first.end());
  EXPECT_EQ(build->second, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8"), 200);
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8", "wrong"), 401);
  auto after = parseMetrics(ops.Get("/metrics")->body);
  EXPECT_EQ(after[lookups] - first[lookups], 3);
  EXPECT_EQ(after["orvale_server_addresses_total"] - first["orvale_server_addresses_total"], 3);
  EXPECT_EQ(after[R"(orvale_server_requests_total{route="lookup",method="GET",status="401"})"], 1);
  EXPECT_GE(after["orvale_server_request_duration_seconds_count"], 4);
  // The operations endpoints live only on their own address when it is given, and the lookup
  // only on the main one.
  EXPECT_EQ(s.get("/metrics"), 404);
  EXPECT_EQ(ops.Get("/api/v1/lookup?ip=8.8.8.8")->status, 404);
}

// The operations address may share its port with a main one (here loopback over IPv4 and IPv6):
// each listener still serves only its own endpoints.
TEST(Operations, AnOperationsAddressMaySharePortWithAMainOne) {
  const int port = freePort();
  ASSERT_GT(port, 0);
  {
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool free6 = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    if (!free6) GTEST_SKIP() << "no IPv6 loopback, or its port is taken";
  }
  const std::string p = std::to_string(port);
  Server s({"--listen", "127.0.0.1:" + p, "--metrics-listen", "[::1]:" + p});
  ASSERT_GT(s.port(), 0);
  httplib::Client main("127.0.0.1", port);
  auto lookup = main.Get("/api/v1/lookup?ip=8.8.8.8", {{"Authorization", "Bearer k"}});
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->status, 200);
  EXPECT_EQ(main.Get("/metrics")->status, 404);
  httplib::Client ops("::1", port);
  auto metrics = ops.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(ops.Get("/api/v1/lookup?ip=8.8.8.8", {{"Authorization", "Bearer k"}})->status, 404);
}

// Old location data is warned about at start and at every reload unless the limit is off, and
// its age is always exported. The test database is Debian 12's, made on 2022-10-29.
TEST(Operations, OldLocationDataIsWarnedAboutAndItsAgeExported) {
  const long long madeAt = 1667001600;  // 2022-10-29, a lower bound for the database's time
  const long long days = (static_cast<long long>(std::time(nullptr)) - madeAt) / 86400;
  if (days <= 200) GTEST_SKIP() << "the test database is not old enough on this clock";
  struct Case {
    std::vector<std::string> args;
    bool warned;
  };
  const Case cases[] = {
      {{}, true},
      {{"--max-data-age", "200"}, true},
      {{"--max-data-age", "0"}, false},
      {{"--max-data-age", std::to_string(days + 400)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args.back());
    Server s(c.args);
    ASSERT_GT(s.port(), 0) << s.process().errText;
    // Anything logged at start comes before the first request's line.
    ASSERT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8"), 200);
    ASSERT_TRUE(s.logged("\"event\":\"request\"")) << s.process().errText;
    const auto warning = s.process().errText.find("\"level\":\"warning\",\"event\":\"data\"");
    EXPECT_EQ(warning != std::string::npos, c.warned) << s.process().errText;
    if (c.warned) {
      EXPECT_NE(s.process().errText.find("生成于 2022-10-29，已有 ", warning), std::string::npos);
      // A reload says it again, before its own line.
      kill(s.pid(), SIGHUP);
      ASSERT_TRUE(s.logged("已重新加载")) << s.process().errText;
      EXPECT_NE(s.process().errText.find("\"event\":\"data\"", warning + 1), std::string::npos)
          << s.process().errText;
    }
    httplib::Client client("127.0.0.1", s.port());
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    const double age = parseMetrics(metrics->body)
        ["orvale_server_data_age_seconds{file=\"/usr/share/libloc-location/location.db\"}"];
    EXPECT_GE(age, static_cast<double>(days) * 86400 - 2 * 86400);
    EXPECT_LE(age, static_cast<double>(std::time(nullptr) - madeAt) + 2 * 86400);
  }
}

// A burst of connections lands on whichever loop wakes first; each must end up on the loop with
// the fewest, or one core does all the work.
TEST(Operations, ConnectionsAreSpreadOverTheEventLoops) {
  Server s({"--threads", "3", "--metrics-listen", "127.0.0.1:0"});
  ASSERT_GT(s.port(), 0);
  std::vector<std::unique_ptr<rawConnection>> burst;
  for (int i = 0; i < 12; ++i) burst.push_back(std::make_unique<rawConnection>(s.port()));
  for (const auto& c : burst) {
    ASSERT_TRUE(c->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    ASSERT_TRUE(readUntil(c->fd, answer, "\r\n\r\n", 5s));  // served, and kept open
  }
  httplib::Client ops("127.0.0.1", listeningPorts(s.process()).back());
  auto samples = parseMetrics(ops.Get("/metrics")->body);
  double total = 0;
  for (int loop = 0; loop < 3; ++loop) {
    const double n =
        samples["orvale_server_loop_connections{loop=\"" + std::to_string(loop) + "\"}"];
    EXPECT_GE(n, 3) << "loop " << loop;
    total += n;
  }
  EXPECT_EQ(total, 13);  // the burst and the metrics request's own connection
}

struct logLine {
  std::string Time, Level, Event, Message, Method, Path, RequestID, Protocol, Key;
  std::int64_t Status = 0;
};

std::span<const cli::jsonField> logLineFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindField<&logLine::Time>("time"),
      cli::bindField<&logLine::Level>("level"),
      cli::bindField<&logLine::Event>("event"),
      cli::bindField<&logLine::Message>("message"),
      cli::bindField<&logLine::Method>("method"),
      cli::bindField<&logLine::Path>("path"),
      cli::bindField<&logLine::RequestID>("request_id"),
      cli::bindField<&logLine::Protocol>("protocol"),
      cli::bindField<&logLine::Key>("key"),
      cli::bindField<&logLine::Status>("status"),
  };
  return fields;
}

// The log goes to a pipe that nobody reads for a while (a stalled journald): serving goes on,
// and every line is there once the reader comes back.
TEST(Operations, AStalledLogReaderHoldsUpNoRequest) {
  Server s({});
  ASSERT_GT(s.port(), 0);
  httplib::Client client("127.0.0.1", s.port());
  client.set_read_timeout(5);
  client.set_keep_alive(true);
  // About 200 bytes a line: many times what the pipe holds.
  constexpr int kRequests = 3000;
  int ok = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto res = client.Get("/healthz");
    if (!res || res->status != 200) break;
    ++ok;
  }
  EXPECT_EQ(ok, kRequests);
  // The reader comes back: the lines held come out, and the stop after them.
  kill(s.pid(), SIGTERM);
  EXPECT_TRUE(s.logged("已停止", 10s));
  EXPECT_EQ(waitExit(s.process()), 0);
  std::size_t lines = 0;
  for (std::size_t at = 0;
       (at = s.process().errText.find("\"path\":\"/healthz\"", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(ok));
}

// The log's reader stalls for good (standard error a pipe nobody reads): lines are dropped and
// counted, and SIGTERM still ends the process within --drain-time; a second SIGTERM ends it at
// once, also while a drain waits for a kept-alive connection.
TEST(Operations, AStalledLogReaderHoldsUpNoStop) {
  struct Case {
    const char* name;
    std::string drainTime;
    bool secondSignal;
    std::chrono::milliseconds bound;  // from the last signal to the exit
  };
  const Case cases[] = {
      {"one SIGTERM", "2s", false, 5s},
      {"a second SIGTERM", "60s", true, 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s({"--drain-time", c.drainTime, "--metrics-listen", "127.0.0.1:0"});
    ASSERT_GT(s.port(), 0);
    httplib::Client ops("127.0.0.1", listeningPorts(s.process()).back());
    // From here on nobody reads the log. Lines of a kilobyte each fill the pipe and the queue.
    {
      httplib::Client client("127.0.0.1", s.port());
      client.set_keep_alive(true);
      const std::string path = "/" + std::string(1000, 'x');
      const auto dropped = [&] {
        const auto got = ops.Get("/metrics");
        return got ? parseMetrics(got->body)["orvale_server_log_lines_dropped_total"] : -1;
      };
      for (int i = 0; i < 20000 && !(i % 500 == 0 && dropped() > 0); ++i) {
        ASSERT_TRUE(client.Get(path)) << "after " << i << " requests";
      }
      EXPECT_GT(dropped(), 0);
    }
    // A kept-alive connection keeps the drain waiting until the drain time is up.
    rawConnection idle(s.port());
    ASSERT_TRUE(eventually([&] { return idle.serverSide(s.port()).accepted; }));
    kill(s.pid(), SIGTERM);
    if (c.secondSignal) {
      // Once the drain has begun, new connections are refused.
      EXPECT_TRUE(eventually([&] { return rawConnection(s.port()).fd < 0; }));
      kill(s.pid(), SIGTERM);
    }
    const auto signalled = clock_type::now();
    int status = -1;
    EXPECT_TRUE(eventually([&] { return waitpid(s.pid(), &status, WNOHANG) == s.pid(); }, 10s));
    const auto took = clock_type::now() - signalled;
    s.process().pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(took, c.bound);
  }
}

TEST(Operations, EveryLogLineIsJSONAndNoneHoldsTheKeyOrRawControlBytes) {
  const std::string key = "very-secret-key-42";
  Server s({}, {"ORVALE_SERVER_KEYS=" + key});
  ASSERT_GT(s.port(), 0);
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8", key), 200);
  EXPECT_EQ(s.get("/api/v1/lookup?ip=8.8.8.8", key + "x"), 401);
  {
    rawConnection c(s.port());
    // C1 control characters pass the HTTP parser (C0 ones do not) and must not reach the log.
    c.send(
        "GET /evil\xc2\x9b"
        "2J\xc2\x85"
        "x HTTP/1.1\r\nHost: x\r\n\r\n");
    c.readUntilClosed(500ms);
  }
  {
    // A path of 200 KB is refused, and its log line stays short.
    rawConnection c(s.port());
    c.send("GET /" + std::string(200'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(statusOf(c.readResponse()), 431);
  }
  kill(s.pid(), SIGHUP);
  ASSERT_TRUE(s.logged("已重新加载"));
  EXPECT_EQ(s.stop(), 0);
  std::istringstream in(s.process().errText);
  std::string text;
  int requests = 0;
  std::set<std::string> events;
  while (std::getline(in, text)) {
    SCOPED_TRACE(text);
    logLine line;
    ASSERT_TRUE(cli::readRecord(text, logLineFields(), line));
    EXPECT_TRUE(
        std::regex_match(line.Time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(text.find(key), std::string::npos);
    EXPECT_EQ(text.find(digestText(digestOf(key)).substr(7, 8)), std::string::npos);
    EXPECT_LT(text.size(), 2048u);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(text.find("\xc2\x85"), std::string::npos);
    events.insert(line.Event);
    if (line.Event == "request") {
      ++requests;
      EXPECT_EQ(line.Protocol, "HTTP/1.1");
      EXPECT_EQ(line.RequestID.size(), 16u);
      // Named by its place, never by anything that could confirm a guess of it.
      EXPECT_EQ(line.Key, line.Status == 200 ? "env:1" : "");
    }
  }
  EXPECT_EQ(requests, 4);
  // "data": the test database (Debian 12's, of 2022) is warned about as old.
  EXPECT_EQ(events, (std::set<std::string>{"start", "data", "request", "reload", "stop"}));
}

// Hostile HTTP/2 clients against the TLS listener: each is stopped by a limit, a client on
// another connection is answered while it runs, and the log tells what happened.
class HostileHTTP2 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certificate_.made);
    std::vector<std::string> args = {
        "--tls-cert",       certificate_.cert.path, "--tls-key",      certificate_.key.path,
        "--metrics-listen", "127.0.0.1:0",          "--idle-timeout", "5s"};
    const auto extra = arguments();
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = {"ORVALE_SERVER_KEYS=k"};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back before it reuses it (its quarantine, 256 MiB by
    // default), so the resident size these cases bound would count what the server gave back,
    // more of it the more the server got to read. A small quarantine still catches a use soon
    // after a free.
    env.push_back("ASAN_OPTIONS=quarantine_size_mb=8");
#endif
    server_ = std::make_unique<Server>(std::move(args), std::move(env));
    ASSERT_GT(server_->port(), 0);
    opsPort_ = listeningPorts(server_->process()).back();
  }
  // What a case adds to the server's arguments.
  virtual std::vector<std::string> arguments() const { return {}; }
  // A lookup on a fresh connection of its own is answered: from a normal client, or from
  // `from` naming the client it forwards for.
  void expectOthersServed(const char* from = kNormalClient, std::string_view forwardedFor = {}) {
    h2Connection normal(server_->port(), {}, from);
    ASSERT_TRUE(normal.ok());
    const std::string block =
        forwardedFor.empty()
            ? requestBlock(false, "/api/v1/lookup?ip=8.8.8.8")
            : requestBlock(false, "/api/v1/lookup?ip=8.8.8.8", "x-forwarded-for", forwardedFor);
    ASSERT_TRUE(normal.write(frame(kHeaders, kEndHeaders | kEndStream, 1, block)));
    const auto until = clock_type::now() + 3s;
    while (!normal.got(kData, kEndStream) && clock_type::now() < until) normal.read(50ms);
    EXPECT_TRUE(normal.got(kData, kEndStream)) << "a normal client was not answered";
  }
  std::map<std::string, double> metrics() {
    httplib::Client ops("127.0.0.1", opsPort_);
    auto res = ops.Get("/metrics");
    return res ? parseMetrics(res->body) : std::map<std::string, double>{};
  }
  // Reads until the server closes the connection; false if it stays open past `limit`.
  static bool closedWithin(h2Connection& c, std::chrono::milliseconds limit) {
    const auto until = clock_type::now() + limit;
    while (clock_type::now() < until) {
      if (!c.read(100ms)) return true;
    }
    return false;
  }

  selfSignedCertificate certificate_;
  std::unique_ptr<Server> server_;
  int opsPort_ = -1;
};

TEST_F(HostileHTTP2, RapidResetSpendsTheBudgetAndIsLoggedAsReset) {
  h2Connection c(server_->port());
  ASSERT_TRUE(c.ok());
  // Each lookup cancelled as soon as it is asked for: far more than the budget, in one go.
  std::string burst;
  for (std::uint32_t id = 1; id < 2 * 1000; id += 2) {
    burst += frame(kHeaders, kEndHeaders | kEndStream, id,
                   requestBlock(false, "/api/v1/lookup?ip=8.8.8.8"));
    burst += frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));  // CANCEL
  }
  c.write(burst);  // fails part-way once the server has closed
  EXPECT_TRUE(closedWithin(c, 5s));
  EXPECT_EQ(c.goawayCode(), 11) << "not ENHANCE_YOUR_CALM";
  expectOthersServed();

  auto m = metrics();
  const double resets = m["orvale_server_streams_reset_total"];
  EXPECT_GE(resets, 50);
  EXPECT_EQ(m["orvale_server_connections_reset_budget_total"], 1);
  ASSERT_EQ(server_->stop(), 0);
  // Every stream the server took on has a line: none of the reset ones claims an answer, and
  // the budget kept them to about a hundred.
  std::istringstream in(server_->process().errText);
  std::string text;
  int reset = 0, answered = 0;
  while (std::getline(in, text)) {
    if (text.find("\"protocol\":\"HTTP/2\"") == std::string::npos) continue;
    if (text.find("\"status\":499") != std::string::npos) {
      reset += text.find("\"problem\":\"client reset\"") != std::string::npos;
    } else {
      EXPECT_NE(text.find("\"status\":200"), std::string::npos) << text;
      ++answered;
    }
  }
  EXPECT_EQ(reset, resets);
  EXPECT_LE(reset + answered, 120);
}

// A lookup whose stream is reset while it waits for the quota store is logged as such and
// charged nothing, whether the store answers before its deadline (the charge is given back) or
// after it.
TEST(HTTP2WaitingForTheStore, AResetLookupIsLoggedAndNotCharged) {
  selfSignedCertificate certificate;
  ASSERT_TRUE(certificate.made);
  const tempFile db("orvale-reset-quota.db");
  Server server({"--tls-cert", certificate.cert.path, "--tls-key", certificate.key.path, "--state",
                 "sqlite:" + db.path, "--rate-limit", "0"});
  ASSERT_GT(server.port(), 0);

  // Another writer holds the file, so the lookup waits for the store.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  h2Connection c(server.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.write(frame(kHeaders, kEndHeaders | kEndStream, 1,
                            requestBlock(false, "/api/v1/lookup?ip=8.8.8.8")) +
                      frame(kRstStream, 0, 1, std::string("\0\0\0\x08", 4))));  // CANCEL
  EXPECT_TRUE(server.logged("\"problem\":\"client reset\""));
  // Let the store go at once: the charge it then makes for nobody is given back.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(other, 1000);
  // -1: the key has no row yet (the store answered after the deadline and charged nothing).
  const auto used = [&] {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(other, "SELECT used FROM usage", -1, &st, nullptr);
    const int n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    return n;
  };
  for (const auto until = clock_type::now() + 3s; clock_type::now() < until && used() != 0;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(used(), 0) << "the reset lookup was charged";
  sqlite3_close(other);
  ASSERT_EQ(server.stop(), 0);
  const std::string& log = server.process().errText;
  const auto line = log.substr(log.rfind('\n', log.find("client reset")) + 1);
  EXPECT_NE(line.find("\"status\":499"), std::string::npos) << line;
}

// Clients that send their next request the moment they have an answer, while the store is held
// up for longer than the header limit: every lookup is answered (503 at its deadline while the
// store is held, 200 after) on the connection it came on, and the log and the charge say what
// the clients got.
TEST(WaitingForTheStore, AKeptAliveClientIsAnsweredAndNeverCut) {
  selfSignedCertificate certificate;
  ASSERT_TRUE(certificate.made);
  const tempFile db("orvale-held-quota.db");
  Server server({"--tls-cert", certificate.cert.path, "--tls-key", certificate.key.path, "--state",
                 "sqlite:" + db.path, "--rate-limit", "0", "--daily-limit", "0", "--header-timeout",
                 "1s"});
  ASSERT_GT(server.port(), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.path.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 1000);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  struct tally {
    std::map<int, int> statuses;  // of the answers received
    std::string lost;             // what went wrong, if anything did
  };
  const auto until = clock_type::now() + 3500ms;
  const auto overHTTP1 = [&](bool post, tally& t) {
    // TLS on the main listener: HTTP/1.1 by ALPN's absence.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    rawConnection tcp(server.port());
    SSL_set_fd(ssl, tcp.fd);
    if (SSL_connect(ssl) != 1) t.lost = "no handshake";
    const std::string body = batchBody(1);
    const std::string request = post ? postHead("k", body.size()) + body
                                     : "GET /api/v1/lookup?ip=8.8.8.8 HTTP/1.1\r\nHost: "
                                       "x\r\nAuthorization: Bearer k\r\n\r\n";
    while (t.lost.empty() && clock_type::now() < until) {
      SSL_write(ssl, request.data(), static_cast<int>(request.size()));
      // One whole answer, by its Content-Length.
      std::string answer;
      const auto whole = [&] {
        const std::size_t head = answer.find("\r\n\r\n");
        const std::size_t length = answer.find("Content-Length: ");
        return head != std::string::npos && length < head &&
               answer.size() >= head + 4 + std::stoul(answer.substr(length + 16));
      };
      char buf[4096];
      while (!whole()) {
        pollfd p{tcp.fd, POLLIN, 0};
        if (SSL_pending(ssl) == 0 && poll(&p, 1, 3000) <= 0) break;
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      const int status = statusOf(answer);
      if (status < 0) t.lost = "no answer after " + std::to_string(t.statuses[503]) + " × 503";
      ++t.statuses[status];
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
  const auto overHTTP2 = [&](tally& t) {
    h2Connection c(server.port());
    if (!c.ok()) t.lost = "no HTTP/2";
    const std::string block = requestBlock(false, "/api/v1/lookup?ip=8.8.8.8");
    for (std::uint32_t id = 1; t.lost.empty() && clock_type::now() < until; id += 2) {
      c.write(frame(kHeaders, kEndHeaders | kEndStream, id, block));
      const auto answered = [&] {
        const auto f = c.frames();
        return std::any_of(f.begin(), f.end(), [&](const auto& x) {
          return x[2] == id && x[0] == kData && (x[1] & kEndStream) != 0;
        });
      };
      for (const auto stop = clock_type::now() + 3s; !answered() && clock_type::now() < stop;) {
        if (!c.read(50ms)) break;
      }
      if (!answered()) t.lost = "stream " + std::to_string(id) + " unanswered";
      // 200 is in HPACK's static table; without limits, the only other answer is 503.
      ++t.statuses[c.headerBlock(id).starts_with('\x88') ? 200 : 503];
    }
  };
  tally get, post, h2;
  std::thread clients[] = {std::thread(overHTTP1, false, std::ref(get)),
                           std::thread(overHTTP1, true, std::ref(post)),
                           std::thread(overHTTP2, std::ref(h2))};
  // Held for more than twice the header limit.
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  for (auto& t : clients) t.join();
  EXPECT_EQ(get.lost, "");
  EXPECT_EQ(post.lost, "");
  EXPECT_EQ(h2.lost, "");
  // Both kinds of answer came on the kept connections: 503 while held, 200 after.
  for (tally* t : {&get, &post}) {
    EXPECT_GT(t->statuses[503], 2);
    EXPECT_GT(t->statuses[200], 0);
  }
  ASSERT_EQ(server.stop(), 0);
  const std::string& log = server.process().errText;
  const auto logged = [&](const std::string& what) {
    int n = 0;
    for (std::size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(logged("\"status\":200"), get.statuses[200] + post.statuses[200] + h2.statuses[200]);
  EXPECT_EQ(logged("\"status\":503"), get.statuses[503] + post.statuses[503] + h2.statuses[503]);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(other, "SELECT SUM(used) FROM usage", -1, &st, nullptr);
  const int used = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
  sqlite3_finalize(st);
  sqlite3_close(other);
  EXPECT_EQ(used, logged("\"status\":200"));
}

// A hundred streams, each a batch lookup of 100 addresses.
std::string hundredBatchStreams() {
  const std::string body = batchBody(100);
  std::string burst;
  for (std::uint32_t id = 1; id < 2 * 100; id += 2) {
    burst +=
        frame(kHeaders, kEndHeaders, id,
              requestBlock(true, "/api/v1/lookup", "content-length", std::to_string(body.size())));
    burst += frame(kData, kEndStream, id, body);
  }
  return burst;
}

TEST_F(HostileHTTP2, ClosedWindowsHoldABoundedAmountAndAreLetGo) {
  // No window for any answer: a hundred batches asked for, none ever read.
  const std::string zeroWindow = {0, 4, 0, 0, 0, 0};
  h2Connection c(server_->port(), zeroWindow);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.write(hundredBatchStreams()));
  // Reads what comes back until the server has refused streams past the limit.
  auto m = metrics();
  for (const auto until = clock_type::now() + 5s;
       clock_type::now() < until &&
       (m["orvale_server_unsent_refusals_total"] == 0 || !c.got(kRstStream));) {
    c.read(50ms);
    m = metrics();
  }
  EXPECT_GT(m["orvale_server_unsent_refusals_total"], 0);
  EXPECT_TRUE(c.got(kRstStream)) << "no stream refused";
  EXPECT_GT(m["orvale_server_unsent_bytes"], 0);
  EXPECT_LE(m["orvale_server_unsent_bytes"], 1024 * 1024 + 64 * 1024);
  expectOthersServed();
  // Kept busy with PINGs, the connection still goes once its window stayed shut for the idle
  // limit (5s).
  bool open = true;
  const auto until = clock_type::now() + 10s;
  while (open && clock_type::now() < until) {
    open = c.write(frame(6, 0, 0, std::string(8, 'p'))) && c.read(200ms);
  }
  EXPECT_FALSE(open) << "a connection with a closed window stayed open";
  // The client sees the close before the server has freed what the connection held.
  for (int i = 0; i < 50 && (m = metrics())["orvale_server_unsent_bytes"] != 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(m["orvale_server_unsent_bytes"], 0);
  ASSERT_EQ(server_->stop(), 0);
  const std::string& log = server_->process().errText;
  EXPECT_NE(log.find("\"status\":503"), std::string::npos);
  EXPECT_NE(log.find("\"problem\":\"connection closed\""), std::string::npos);
}

// The same client against a store that answers at once (memory) and one that answers later
// (SQLite), where every stream passes the check on arrival before any answer has been built.
class HostileHTTP2ClosedWindows : public HostileHTTP2,
                                  public ::testing::WithParamInterface<std::string> {
 protected:
  std::vector<std::string> arguments() const override {
    return {"--state",       GetParam() == "sqlite" ? "sqlite:" + db_.path : GetParam(),
            "--max-unsent",  std::to_string(kMaxUnsent),
            "--rate-limit",  "0",
            "--daily-limit", "1000000"};
  }
  static constexpr int kMaxUnsent = 64 * 1024;
  tempFile db_{"orvale-unsent-quota.db"};
};

TEST_P(HostileHTTP2ClosedWindows, HoldTheLimitPlusOneAnswerAndChargeNothingRefused) {
  const std::string zeroWindow = {0, 4, 0, 0, 0, 0};
  h2Connection c(server_->port(), zeroWindow);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.write(hundredBatchStreams()));
  // Each stream either has its answer built, waiting for the window, or is refused.
  auto m = metrics();
  const auto settled = [&] {
    return m["orvale_server_addresses_total"] / 100 + m["orvale_server_unsent_refusals_total"] ==
           100;
  };
  for (const auto until = clock_type::now() + 5s; clock_type::now() < until && !settled();) {
    c.read(50ms);
    m = metrics();
  }
  ASSERT_TRUE(settled()) << m["orvale_server_addresses_total"] << " addresses answered, "
                         << m["orvale_server_unsent_refusals_total"] << " streams refused";
  const double refused = m["orvale_server_unsent_refusals_total"];
  const double answered = m["orvale_server_addresses_total"];
  EXPECT_GT(refused, 0);
  for (const auto until = clock_type::now() + 2s;
       clock_type::now() < until && c.refusedStreams() < refused;) {
    c.read(50ms);
  }
  EXPECT_EQ(c.refusedStreams(), refused);

  // One more batch, on a connection that reads: its answer is as large as any held back, and
  // its quota counts what the key was charged before it.
  httplib::SSLClient client("127.0.0.1", server_->port());
  client.enable_server_certificate_verification(false);
  auto res = client.Post("/api/v1/lookup", {{"Authorization", "Bearer k"}}, batchBody(100),
                         "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_LE(m["orvale_server_unsent_bytes"], kMaxUnsent + static_cast<double>(res->body.size()));
  std::smatch used;
  ASSERT_TRUE(std::regex_search(res->body, used, std::regex("\"used\":([0-9]+)"))) << res->body;
  EXPECT_EQ(std::stod(used[1]), answered + 100) << "refused streams were charged";
  EXPECT_EQ(server_->stop(), 0);
}

// Many connections from one address, each with a window of 0 and a hundred keyless requests for
// a long unknown path: each connection holds its share of answers, the address its own, the
// rest is refused; every other client is served, and the memory comes back once they close.
TEST_F(HostileHTTP2, KeylessClosedWindowsLockNobodyOutAndGiveMemoryBack) {
  const std::string zeroWindow = {0, 4, 0, 0, 0, 0};
  std::string burst;
  for (std::uint32_t id = 1; id < 2 * 100; id += 2) {
    burst += frame(kHeaders, kEndHeaders | kEndStream, id,
                   requestBlock(false, "/" + std::string(249, 'x'), {}, {}, false));
  }
  const std::int64_t before = rssKiB(server_->pid());
  // 48 connections of 32 held streams each pass the address's 1,024.
  constexpr int kConnections = 48;
  std::vector<std::unique_ptr<h2Connection>> attackers;
  for (int i = 0; i < kConnections; ++i) {
    attackers.push_back(std::make_unique<h2Connection>(server_->port(), zeroWindow, kAttacker));
    ASSERT_TRUE(attackers.back()->ok());
    ASSERT_TRUE(attackers.back()->write(burst));
  }
  auto m = metrics();
  const auto settled = [&] {
    m = metrics();
    return m["orvale_server_unsent_streams"] + m["orvale_server_unsent_refusals_total"] ==
           kConnections * 100;
  };
  ASSERT_TRUE(eventually(settled, 10s)) << m["orvale_server_unsent_streams"] << " held, "
                                        << m["orvale_server_unsent_refusals_total"] << " refused";
  // Each loop checks the share before it builds an answer and counts it after, so each may
  // pass it by the one answer it is building.
  EXPECT_GE(m["orvale_server_unsent_streams"], 1024);
  EXPECT_LE(m["orvale_server_unsent_streams"], 1024 + 64);
  for (auto& c : attackers) {
    for (const auto until = clock_type::now() + 2s;
         clock_type::now() < until && c->refusedStreams() < 100 - 32;) {
      c->read(20ms);
    }
    EXPECT_GE(c->refusedStreams(), 100 - 32) << "a connection held more than its share";
  }
  expectOthersServed();
  if (kPlainAllocator) {
    EXPECT_LT(rssKiB(server_->pid()) - before, 64 * 1024);
  }

  attackers.clear();
  ASSERT_TRUE(eventually([&] { return metrics()["orvale_server_unsent_streams"] == 0; }, 5s));
  // What the loops freed goes back to the system, not only to their heaps.
  if (kPlainAllocator) {
    EXPECT_TRUE(eventually([&] { return rssKiB(server_->pid()) - before < 12 * 1024; }, 10s))
        << rssKiB(server_->pid()) - before << " KiB kept";
  }
  EXPECT_EQ(server_->stop(), 0);
}

// A refusal waits for the window like any answer: it counts against the connection's share.
TEST_F(HostileHTTP2, RefusalsHeldBackCountAgainstTheShareToo) {
  const std::string zeroWindow = {0, 4, 0, 0, 0, 0};
  {
    h2Connection c(server_->port(), zeroWindow, kAttacker);
    ASSERT_TRUE(c.ok());
    std::string burst;
    for (std::uint32_t id = 1; id < 2 * 100; id += 2) {
      burst += frame(kHeaders, kEndHeaders | kEndStream, id,
                     requestBlock(false, "/api/v1/lookup?ip=8.8.8.8", "authorization", "Bearer k"));
    }
    ASSERT_TRUE(c.write(burst));
    double held = 0;
    const auto settled = [&] {
      c.read(20ms);
      held = metrics()["orvale_server_unsent_streams"];
      return c.refusedStreams() + held >= 100;
    };
    EXPECT_TRUE(eventually(settled, 10s)) << c.refusedStreams() << " refused, " << held << " held";
    EXPECT_EQ(held, 32);
    EXPECT_EQ(c.refusedStreams(), 100 - 32);
  }
  EXPECT_EQ(server_->stop(), 0);
}

// Behind a trusted proxy each client it names has a share of its own. Clients that each stay
// within theirs may together pass what the process may hold; then the connections that hold the
// most and have had the least delivered are closed, and newcomers are served.
class HostileHTTP2BehindAProxy : public HostileHTTP2 {
 protected:
  std::vector<std::string> arguments() const override {
    // Long enough an idle limit that none of the clients is let go for holding its answers.
    return {"--trusted-proxies", std::string(kAttacker) + "/32",
            "--idle-timeout",    "60s",
            "--rate-limit",      "0",
            "--daily-limit",     "0"};
  }
};

TEST_F(HostileHTTP2BehindAProxy, ClientsPastTheProcessBoundShedTheHeaviestNotNewcomers) {
  // Each connection a client of its own, with a window of 0 and the 32 batches its connection
  // may have waiting: about 0.5 MiB each, far within the client's share.
  const std::string zeroWindow = {0, 4, 0, 0, 0, 0};
  const std::string body = batchBody(100);
  std::vector<std::unique_ptr<h2Connection>> clients;
  auto m = metrics();
  for (int i = 0; i < 200 && m["orvale_server_connections_shed_total"] == 0; ++i) {
    std::string burst;
    const std::string forwarded =
        "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250 + 1);
    for (std::uint32_t id = 1; id < 2 * 32; id += 2) {
      burst += frame(kHeaders, kEndHeaders, id,
                     requestBlock(true, "/api/v1/lookup", "x-forwarded-for", forwarded));
      burst += frame(kData, kEndStream, id, body);
    }
    clients.push_back(std::make_unique<h2Connection>(server_->port(), zeroWindow, kAttacker));
    ASSERT_TRUE(clients.back()->ok());
    ASSERT_TRUE(clients.back()->write(burst));
    if (i % 16 == 15) m = metrics();
  }
  ASSERT_TRUE(
      eventually([&] { return (m = metrics())["orvale_server_connections_shed_total"] > 0; }, 5s))
      << m["orvale_server_unsent_bytes"] << " bytes held";
  // No client was at its share, and the proxy itself has none: nothing was refused.
  EXPECT_EQ(m["orvale_server_unsent_refusals_total"], 0);
  EXPECT_TRUE(eventually(
      [&] { return (m = metrics())["orvale_server_unsent_bytes"] <= 64 * 1024 * 1024; }));
  expectOthersServed();
  expectOthersServed(kAttacker, "198.51.100.251");
  // The connections closed are those shed (the last bursts may still shed a few more).
  const auto closedAsShed = [&] {
    int closed = 0;
    for (auto& c : clients) closed += !c->read(0ms);
    return closed == metrics()["orvale_server_connections_shed_total"];
  };
  EXPECT_TRUE(eventually(closedAsShed));
  clients.clear();
  EXPECT_EQ(server_->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, HostileHTTP2ClosedWindows, ::testing::Values("memory", "sqlite"),
                         [](const auto& info) { return info.param; });

TEST_F(HostileHTTP2, FloodsOfControlAndContinuationFramesAreStopped) {
  {
    // A head that never ends: CONTINUATION after CONTINUATION, 16 KiB each.
    h2Connection c(server_->port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.write(frame(kHeaders, 0, 1, requestBlock(false, "/api/v1/lookup?ip=8.8.8.8"))));
    const std::string piece = frame(kContinuation, 0, 1, std::string(16384, 'a'));
    bool open = true;
    for (int i = 0; open && i < 4096; ++i) open = c.write(piece);
    EXPECT_TRUE(!open || closedWithin(c, 3s)) << "64 MiB of one head accepted";
    expectOthersServed();
  }
  const std::int64_t before = rssKiB(server_->pid());
  {
    // SETTINGS and PING frames by the hundred thousand, their acknowledgements never read.
    h2Connection c(server_->port());
    ASSERT_TRUE(c.ok());
    std::string flood;
    for (int i = 0; i < 1000; ++i) {
      flood += frame(kSettings, 0, 0, std::string("\0\x03\0\0\0\x64", 6));
      flood += frame(6, 0, 0, std::string(8, 'p'));  // PING
    }
    const auto until = clock_type::now() + 2s;
    for (int i = 0; i < 100 && clock_type::now() < until; ++i) {
      if (!c.write(flood)) break;
    }
    expectOthersServed();
  }
  EXPECT_LT(rssKiB(server_->pid()) - before, 32 * 1024) << "acknowledgements piled up";
  EXPECT_EQ(server_->stop(), 0) << server_->process().errText;
}

}  // namespace
}  // namespace orvale::server::testsupport
