// A tiny stand-in for the lookup service, for the benchmarks only: it answers the single GET
// and the batch POST with fixed results in the service's JSON shape, so that the benchmarks
// measure the client and not the lookups. Same start-up interface as orvale-server:
//
//   ORVALE_SERVER_KEYS=demo-key stub_server --listen 127.0.0.1:0
//
// It prints the address it listens on ("listening on http://127.0.0.1:PORT") to stderr and
// serves until SIGINT or SIGTERM. Debian's cpp-httplib compresses an answer by the request's
// Accept-Encoding (gzip for the client), as the real service does.
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kQuota =
    R"({"daily_limit":0,"used":0,"remaining":0,"reset_at":"","rate_limit":0})";

// One result; the address is written back as it came in (already JSON-escaped for the POST).
std::string resultMembers(std::string_view escapedIP) {
  std::string s;
  s.reserve(320);
  s += R"("ip":")";
  s += escapedIP;
  s += R"(","found":true,"reserved":false,"country":"中国","province":"广东省",)";
  s += R"("city":"深圳市","district":"南山区","isp":"中国电信",)";
  s += R"("location":"中国 广东省 深圳市 南山区","region":"华南")";
  return s;
}

// JSON-escapes the few characters a query value can bring that would break the document.
std::string escape(std::string_view raw) {
  std::string s;
  for (const char c : raw) {
    if (c == '"' || c == '\\') s += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    s += c;
  }
  return s;
}

// The raw (still escaped) string elements of the "ips" array of a batch body. The body comes
// from our own client or from curl in the benchmarks; no full JSON validation is needed here.
bool ipsOf(std::string_view body, std::vector<std::string_view>& out) {
  const auto key = body.find("\"ips\"");
  if (key == std::string_view::npos) return false;
  auto p = body.find('[', key);
  if (p == std::string_view::npos) return false;
  for (++p; p < body.size();) {
    const char c = body[p];
    if (c == ']') return true;
    if (c != '"') {
      ++p;
      continue;
    }
    const auto start = ++p;
    while (p < body.size() && body[p] != '"') p += body[p] == '\\' ? 2 : 1;
    if (p >= body.size()) return false;
    out.push_back(body.substr(start, p - start));
    ++p;
  }
  return false;
}

bool authorised(const httplib::Request& req, const std::vector<std::string>& keys) {
  const auto header = req.get_header_value("Authorization");
  for (const auto& k : keys)
    if (header == "Bearer " + k) return true;
  return false;
}

void fail(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  res.status = status;
  res.set_content(std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" +
                      std::string(message) + R"(","request_id":"stub"}})",
                  "application/json");
}

std::vector<std::string> keysFromEnv() {
  std::vector<std::string> keys;
  const char* env = std::getenv("ORVALE_SERVER_KEYS");
  std::string_view rest = env ? env : "demo-key";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    auto key = rest.substr(0, comma);
    if (!key.empty()) keys.emplace_back(key);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return keys;
}

httplib::Server* gServer = nullptr;

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8080";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a.starts_with("--listen=")) {
      listen = std::string(a.substr(9));
    } else {
      std::fprintf(stderr, "usage: stub_server --listen HOST:PORT\n");
      return 2;
    }
  }
  const auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "stub_server: --listen wants HOST:PORT\n");
    return 2;
  }
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const int wanted = std::atoi(listen.c_str() + colon + 1);
  const auto keys = keysFromEnv();

  httplib::Server server;
  server.set_keep_alive_max_count(1000000);  // the batch benchmark sends 500 requests on one
  server.set_keep_alive_timeout(30);
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(1 << 20);

  server.Get("/api/v1/lookup", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, keys)) return fail(res, 401, "unauthorized", "invalid API key");
    std::string body = "{";
    body += resultMembers(escape(req.get_param_value("ip")));
    body += R"(,"quota":)";
    body += kQuota;
    body += "}";
    res.set_content(body, "application/json");
  });
  server.Post("/api/v1/lookup", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, keys)) return fail(res, 401, "unauthorized", "invalid API key");
    std::vector<std::string_view> ips;
    if (!ipsOf(req.body, ips) || ips.empty() || ips.size() > 100)
      return fail(res, 400, "bad_request", "body must hold 1 to 100 addresses in \"ips\"");
    std::string body = R"({"results":[)";
    body.reserve(ips.size() * 330 + 128);
    for (std::size_t i = 0; i < ips.size(); ++i) {
      if (i) body += ',';
      body += '{';
      body += resultMembers(ips[i]);
      body += '}';
    }
    body += R"(],"quota":)";
    body += kQuota;
    body += "}";
    res.set_content(body, "application/json");
  });

  const int port = wanted == 0 ? server.bind_to_any_port(host) : wanted;
  if (wanted != 0 && !server.bind_to_port(host, port)) {
    std::fprintf(stderr, "stub_server: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  if (port < 0) {
    std::fprintf(stderr, "stub_server: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  const bool v6 = host.find(':') != std::string::npos;
  std::fprintf(stderr, "stub_server listening on http://%s%s%s:%d\n", v6 ? "[" : "", host.c_str(),
               v6 ? "]" : "", port);
  gServer = &server;
  std::signal(SIGTERM, [](int) { gServer->stop(); });
  std::signal(SIGINT, [](int) { gServer->stop(); });
  return server.listen_after_bind() ? 0 : 1;
}
