/*
 * Runs a small HTTP/1.1 server inside the test process, on a port the kernel picks. One thread
 * accepts connections and gives each its own thread, which either hands the socket to a raw
 * handler or loops reading a request, asking the scripted handler for an answer and sending it.
 * The open sockets, the connection threads and the recorded requests are shared between threads
 * under mu_. Destruction stops accepting first, then wakes and joins the connection threads, and
 * closes the listening socket last.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace orvale::testsupport {
namespace {

using namespace std::chrono_literals;

// How long a scripted connection may sit idle before the server gives up on it.
constexpr auto idleLimit = 10s;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Waits until fd is readable; false on timeout.
bool waitReadable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // A hang-up or socket error also makes poll return a positive count, so the caller goes on to
  // recv and learns of the closure there.
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Splits the request line at its first and last space, so a target containing spaces stays in one
// piece; a line with fewer than two spaces is refused. Header lines without a colon are skipped.
bool parseHead(std::string_view head, receivedRequest& r) {
  auto lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.version = line.substr(sp2 + 1);
  std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(pos, end - pos);
    auto colon = field.find(':');
    if (colon != std::string_view::npos) {
      r.headers.emplace_back(field.substr(0, colon), trimSpace(field.substr(colon + 1)));
    }
    // For the last line end is head.size(), so this steps past the end and stops the loop.
    pos = end + 2;
  }
  return true;
}

}  // namespace

// With repeated headers the first one received wins; count() tells whether there were more.
std::optional<std::string> receivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (cli::asciiEqualFold(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t receivedRequest::count(std::string_view name) const {
  return std::count_if(headers.begin(), headers.end(),
                       [&](const auto& kv) { return cli::asciiEqualFold(kv.first, name); });
}

std::optional<receivedRequest> rawConnection::readRequest(std::chrono::milliseconds wait) {
  // One deadline covers head and body together, so a peer that trickles bytes can't extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  // Fills pending_ until `ready` says enough is there.
  auto fill = [&](auto ready) {
    while (!ready()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so less than one left already counts as a
      // timeout.
      if (left <= 0ms || !waitReadable(fd_, left)) return false;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (!fill([&] { return pending_.find("\r\n\r\n") != std::string::npos; })) return std::nullopt;
  auto headEnd = pending_.find("\r\n\r\n");
  receivedRequest r;
  if (!parseHead(std::string_view(pending_).substr(0, headEnd), r)) return std::nullopt;
  // Only the bytes of this request are removed. Anything received beyond it stays in pending_ for
  // the next call, which lets several requests share a connection.
  pending_.erase(0, headEnd + 4);
  if (auto te = r.header("Transfer-Encoding"); te && cli::asciiEqualFold(*te, "chunked")) {
    for (;;) {
      if (!fill([&] { return pending_.find("\r\n") != std::string::npos; })) return std::nullopt;
      auto eol = pending_.find("\r\n");
      // strtoul stops at the first character that isn't a hex digit, so a chunk extension is
      // ignored: "5;x" gives 5.
      std::size_t size = std::strtoul(pending_.substr(0, eol).c_str(), nullptr, 16);
      // Waits for the size line, the data and both line ends. For "5\r\nhello\r\n" eol is 1, so 1
      // + 2 + 5 + 2 = 10 bytes are needed.
      if (!fill([&] { return pending_.size() >= eol + 2 + size + 2; })) return std::nullopt;
      r.body.append(pending_, eol + 2, size);
      pending_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;  // trailers are not supported; the client sends none
    }
  } else if (auto cl = r.header("Content-Length")) {
    std::size_t size = std::strtoul(cl->c_str(), nullptr, 10);
    if (!fill([&] { return pending_.size() >= size; })) return std::nullopt;
    r.body = pending_.substr(0, size);
    pending_.erase(0, size);
  }
  return r;
}

bool rawConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Leaves the descriptor itself open; the connection thread in acceptLoop closes it after the
// handler returns. A reset therefore reaches the peer only then, whereas the plain form shuts both
// directions down at once.
void rawConnection::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    return;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

// Each constructor fills just one of scripted_ and raw_, and does so before start() launches the
// thread that chooses between them.
httpServer::httpServer(requestHandler handler, std::string bindAddress)
    : scripted_(std::move(handler)) {
  start(std::move(bindAddress));
}

httpServer::httpServer(rawTag, connectionHandler handler, std::string bindAddress)
    : raw_(std::move(handler)) {
  start(std::move(bindAddress));
}

std::unique_ptr<httpServer> httpServer::raw(connectionHandler handler, std::string bindAddress) {
  return std::unique_ptr<httpServer>(
      new httpServer(rawTag{}, std::move(handler), std::move(bindAddress)));
}

void httpServer::start(std::string bindAddress) {
  host_ = bindAddress;
  bool v6 = bindAddress.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves the port at 0, which asks the kernel for a free one; getsockname
  // reads back the number chosen.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, bindAddress.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, bindAddress.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return;  // port() stays 0; the test's requests then fail to connect
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void httpServer::acceptLoop() {
  while (!stopping_) {
    // The short wait bounds how long the destructor can be held up before this loop looks at
    // stopping_ again.
    if (!waitReadable(listenFd_, 50ms)) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    int index = accepted_++;
    std::lock_guard lock(mu_);
    openFds_.push_back(fd);
    threads_.emplace_back([this, fd, index] {
      rawConnection conn(fd);
      if (raw_) {
        raw_(conn, index);
      } else {
        serveScripted(conn, index);
      }
      // Forgetting the descriptor and closing it happen under one lock. Otherwise the destructor
      // could shut down a number the system had already given to another socket.
      std::lock_guard lock(mu_);
      std::erase(openFds_, fd);
      ::close(fd);  // with SO_LINGER 0 set by close(true) this sends the reset
    });
  }
}

void httpServer::serveScripted(rawConnection& conn, int index) {
  while (!stopping_) {
    // Nothing comes back on timeout, a closed peer or a malformed request line; returning then
    // lets the connection thread close the socket.
    auto request = conn.readRequest(idleLimit);
    if (!request) return;
    request->connection = index;
    scriptedResponse answer = scripted_(*request);
    // Recorded before any byte of the answer is sent, so a test that has its response also finds
    // the request in requests().
    record(std::move(*request));
    std::this_thread::sleep_for(answer.headerDelay);
    std::string head =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) + "\r\n";
    for (const auto& [n, v] : answer.headers) head += n + ": " + v + "\r\n";
    if (answer.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    }
    if (answer.close) head += "Connection: close\r\n";
    head += "\r\n";
    if (!conn.write(head)) return;
    std::size_t pieces = std::max<std::size_t>(answer.pieces, 1);
    // Rounds up, so there are at most `pieces` parts: 10 bytes in 4 pieces gives a step of 3 and
    // parts of 3, 3, 3 and 1. An empty body gives step 0, but the loop isn't entered then.
    std::size_t step = (answer.body.size() + pieces - 1) / pieces;
    for (std::size_t pos = 0; pos < answer.body.size(); pos += step) {
      std::this_thread::sleep_for(answer.pieceDelay);
      if (stopping_) return;
      std::string_view piece = std::string_view(answer.body).substr(pos, step);
      if (answer.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        if (!conn.write(size) || !conn.write(piece) || !conn.write("\r\n")) return;
      } else if (!conn.write(piece)) {
        return;
      }
    }
    if (answer.chunked && !conn.write("0\r\n\r\n")) return;
    if (answer.close) return;
  }
}

httpServer::~httpServer() {
  stopping_ = true;
  // Once the acceptor is joined no new socket or thread can appear. It was never started if
  // binding failed, hence the check.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Wake every connection thread still blocked on its peer.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without holding mu_, because each connection thread needs that lock for its own cleanup
  // and would otherwise deadlock with this one.
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string httpServer::url(std::string_view path, std::string_view host) const {
  std::string h = host.empty() ? host_ : std::string(host);
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" becomes "[::1]".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port_) + std::string(path);
}

std::vector<receivedRequest> httpServer::requests() const {
  // The copy is made under the lock, so a test can walk it while connections are still adding
  // requests.
  std::lock_guard lock(mu_);
  return requests_;
}

void httpServer::record(receivedRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

std::string gzipCompress(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete;
  // the string is then cut to total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace orvale::testsupport
