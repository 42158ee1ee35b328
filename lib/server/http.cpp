#include "server/http.h"

#define H2O_USE_LIBUV 0
#include <arpa/inet.h>
#include <h2o.h>
#include <h2o/http2.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "server/http_impl.h"

namespace orvale::server {
namespace {

std::string sslErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::expected<sslContext, Error> loadTLS(const std::string& cert, const std::string& key) {
  sslContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return std::unexpected(Error("无法创建 TLS 上下文: " + sslErrorText()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return std::unexpected(Error("无法加载 TLS 证书 " + cert + ": " + sslErrorText()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(Error("无法加载 TLS 私钥 " + key + ": " + sslErrorText()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return std::unexpected(Error("TLS 私钥与证书不匹配: " + key));
  }
  h2o_ssl_register_alpn_protocols(ctx.get(), h2o_http2_alpn_protocols);
  return ctx;
}

std::expected<int, Error> bindListener(const listenAddress& where, int backlog) {
  const auto fail = [&](const std::string& why) {
    return std::unexpected(
        Error("无法监听 " + where.host + " 端口 " + std::to_string(where.port) + "：" + why));
  };
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  if (const int rc = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(std::string("地址无效（") + gai_strerror(rc) + "）");
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(found, freeaddrinfo);
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::strerror(errno));
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; it does
  // not let two servers listen on one address (SO_REUSEPORT would, and is left off).
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (found->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    const int err = errno;
    close(fd);
    if (err == EADDRINUSE) return fail("地址已被占用（是否已有另一个 orvale-server 在运行？）");
    return fail(std::strerror(err));
  }
  if (listen(fd, backlog) != 0) {
    const int err = errno;
    close(fd);
    return fail(std::strerror(err));
  }
  return fd;
}

}  // namespace

int portOf(const sockaddr* sa) {
  return ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
}

httpService::httpService(std::unique_ptr<impl> p) : impl_(std::move(p)) {}

httpService::~httpService() {
  stop();
  for (const listener& l : impl_->listeners) {
    if (l.fd >= 0) close(l.fd);
  }
  h2o_config_dispose(&impl_->config);
}

std::expected<std::unique_ptr<httpService>, Error> httpService::open(httpSettings settings,
                                                                     serviceHandler& handler,
                                                                     metricsRegistry& metrics,
                                                                     logWriter& log) {
  auto p = std::make_unique<impl>(std::move(settings), handler, metrics, log);
  p->configure();
  std::unique_ptr<httpService> server(new httpService(std::move(p)));
  impl& s = *server->impl_;
  const bool tls = !s.settings.tlsCert.empty();
  if (tls) {
    auto ctx = loadTLS(s.settings.tlsCert, s.settings.tlsKey);
    if (!ctx) return std::unexpected(ctx.error());
    s.tls.store(*ctx);
  }
  std::vector<listener> wanted;
  for (const auto& where : s.settings.listen) wanted.push_back({.where = where, .tls = tls});
  if (s.settings.metricsListen) {
    wanted.push_back({.where = *s.settings.metricsListen, .operationsOnly = true});
  }
  for (listener& l : wanted) {
    auto fd = bindListener(l.where, s.settings.backlog);
    if (!fd) return std::unexpected(fd.error());
    l.fd = *fd;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &len);
    l.port = portOf(reinterpret_cast<sockaddr*>(&bound));
    s.listeners.push_back(l);
  }
  return server;
}

std::vector<std::string> httpService::urls() const {
  std::vector<std::string> out;
  for (const listener& l : impl_->listeners) {
    const std::string host =
        l.where.host.find(':') != std::string::npos ? "[" + l.where.host + "]" : l.where.host;
    out.push_back(std::string(l.tls ? "https" : "http") + "://" + host + ":" +
                  std::to_string(l.port));
  }
  return out;
}

Status httpService::reloadTLS() {
  impl& s = *impl_;
  if (s.settings.tlsCert.empty()) return {};
  auto ctx = loadTLS(s.settings.tlsCert, s.settings.tlsKey);
  if (!ctx) return std::unexpected(ctx.error());
  s.tls.store(*ctx);
  return {};
}

}  // namespace orvale::server
