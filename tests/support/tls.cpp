#include "support/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvale::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr auto idleLimit = 10s;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Bounds every blocking read so that a silent peer cannot hold a test thread forever.
void boundReads(int fd) {
  timeval tv{static_cast<time_t>(idleLimit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string urlFor(std::string_view host, int port, std::string_view path) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "https://" + h + ":" + std::to_string(port) + std::string(path);
}

int selectHTTP11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                 unsigned int inlen, void*) {
  static const unsigned char want[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, want, sizeof want, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::unique_ptr<throwawayCA> throwawayCA::create() {
  auto ca = std::unique_ptr<throwawayCA>(new throwawayCA());
  if (ca->dir_.path().empty()) return nullptr;
  const std::string d = ca->dir();
  std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                   "basicConstraints=CA:FALSE\n"
                                   "extendedKeyUsage=serverAuth\n";
  std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  bool ok =
      run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
          "/ca.pem -days 2 -subj /CN=orvale-test-ca"
          " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign") &&
      run("openssl req -new" + ec + " -keyout " + d + "/server.key -out " + d +
          "/server.csr -subj /CN=localhost") &&
      run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/ext.cnf");
  if (!ok) return nullptr;
  return ca;
}

std::unique_ptr<tlsFront> tlsFront::start(const throwawayCA& ca, int backendPort) {
  auto front = std::unique_ptr<tlsFront>(new tlsFront());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  front->ctx_ = ctx;
  if (SSL_CTX_use_certificate_chain_file(ctx, ca.certFile().c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, ca.keyFile().c_str(), SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectHTTP11, nullptr);
  front->backendPort_ = backendPort;
  front->listenFd_ = listenLoopback(front->port_);
  if (front->listenFd_ < 0) return nullptr;
  front->acceptor_ = std::thread([f = front.get()] { f->acceptLoop(); });
  return front;
}

void tlsFront::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lock(mu_);
    threads_.emplace_back([this, fd] { relay(fd); });
  }
}

void tlsFront::relay(int fd) {
  boundReads(fd);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  int backend = -1;
  if (SSL_accept(ssl) == 1 && (backend = connectLoopback(backendPort_)) >= 0) {
    boundReads(backend);
    auto lastActivity = std::chrono::steady_clock::now();
    char buf[16384];
    while (!stopping_ && std::chrono::steady_clock::now() - lastActivity < idleLimit) {
      pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
          // A TLS record may carry no application data (a session ticket, say).
          if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
          break;
        }
        if (::send(backend, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        lastActivity = std::chrono::steady_clock::now();
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) <= 0) break;
        lastActivity = std::chrono::steady_clock::now();
      }
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  if (backend >= 0) ::close(backend);
  ::close(fd);
}

tlsFront::~tlsFront() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string tlsFront::url(std::string_view path, std::string_view host) const {
  return urlFor(host, port_, path);
}

std::unique_ptr<nghttpdServer> nghttpdServer::start(
    const throwawayCA& ca, const std::map<std::string, std::string>& files) {
  auto server = std::unique_ptr<nghttpdServer>(new nghttpdServer());
  server->root_ = ca.dir() + "/htdocs";
  for (const auto& [path, content] : files) {
    auto full = std::filesystem::path(server->root_) / path;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }
  std::filesystem::create_directories(server->root_);
  // nghttpd cannot report an ephemeral port: take a free one and hand it over.
  int probe = listenLoopback(server->port_);
  if (probe < 0) return nullptr;
  ::close(probe);
  std::string port = std::to_string(server->port_);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execlp("nghttpd", "nghttpd", "-a", "127.0.0.1", "-d", server->root_.c_str(), port.c_str(),
             ca.keyFile().c_str(), ca.certFile().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  server->pid_ = pid;
  // Ready once it accepts connections.
  for (int i = 0; i < 100; ++i) {
    int fd = connectLoopback(server->port_);
    if (fd >= 0) {
      ::close(fd);
      return server;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      server->pid_ = -1;
      return nullptr;
    }
    std::this_thread::sleep_for(50ms);
  }
  return nullptr;
}

nghttpdServer::~nghttpdServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string nghttpdServer::url(std::string_view path, std::string_view host) const {
  return urlFor(host, port_, path);
}

}  // namespace orvale::testsupport
