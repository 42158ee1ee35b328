// The server's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/errors.h"

namespace orvale::server {

using cli::Error;

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";

enum class logFormat { json, text };

struct serverOptions {
  std::vector<std::string> listen;  // empty: kDefaultListen
  std::string metricsListen;        // empty: /metrics and /healthz on the main listeners
  std::string keysFile;             // empty: keys come from ORVALE_SERVER_KEYS only
  std::string db = "/usr/share/libloc-location/location.db";
  std::vector<std::string> mmdb;  // MaxMind DB files: city-level data, and an ASN file
  std::string state;              // quota store; empty: SQLite under the state folder
  // The zone whose midnight ends the day, canonical; empty: the store's, else the machine's.
  std::string dayZone;
  std::int64_t dailyLimit = 10000;
  std::int64_t rateLimit = 600;
  // Location data older than this many days is warned about at start and reload; 0: never.
  std::int64_t maxDataAgeDays = 180;
  // How often the data and keys files are looked at for a replacement; 0: never.
  cli::duration watchInterval = cli::kSecond;
  std::int64_t maxBody = 64 * 1024;
  std::int64_t maxHeader = 8 * 1024;
  // Answer bytes an HTTP/2 connection may have waiting for flow-control window before its new
  // streams are refused.
  std::int64_t maxUnsent = 1024 * 1024;
  std::int64_t maxConnections = 4096;
  bool maxConnectionsGiven = false;  // an explicit cap is never lowered to fit the system
  // Connections one client address (an IPv6 /64) may hold; 0: no such limit. Peers in
  // --trusted-proxies carry many clients and are exempt.
  std::int64_t maxConnectionsPerAddress = 256;
  std::int64_t backlog = 4096;
  cli::duration headerTimeout = 10 * cli::kSecond;
  cli::duration idleTimeout = 60 * cli::kSecond;
  cli::duration drainTime = 10 * cli::kSecond;
  // After SIGTERM, how long the service keeps serving as before while /healthz says 503, so
  // that load balancers stop sending before any connection is closed; 0 skips it.
  cli::duration drainGrace = 5 * cli::kSecond;
  std::int64_t threads = 0;  // 0: one event loop per core
  std::string tlsCert;
  std::string tlsKey;
  logFormat log = logFormat::json;
  // Networks of the proxies whose X-Forwarded-For / Forwarded name the client ("CIDR,...");
  // empty: the peer is the client.
  std::string trustedProxies;
  bool help = false;
  bool version = false;
};

// A listening address: host (brackets removed from an IPv6 literal) and port.
struct listenAddress {
  std::string host;
  int port = 0;
};

// Parses the arguments after the program name: "--name value" or "--name=value".
std::expected<serverOptions, Error> parseOptions(const std::vector<std::string>& args);

// Parses "host:port" or "[v6]:port"; port 0 asks for any free port.
std::expected<listenAddress, Error> parseListen(std::string_view text);

// The usage text for --help.
std::string usageText();

}  // namespace orvale::server
