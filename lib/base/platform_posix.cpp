// platform.h on POSIX systems (Linux, macOS, the BSDs).
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "base/platform.h"
#include "base/platform_path.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace orvale::cli {
namespace {

Error osError(std::string_view op, std::string_view path, int err) {
  const std::error_code ec(err, std::generic_category());
  return Error(std::string(op) + " " + std::string(path) + ": " + ec.message(), ec);
}

}  // namespace

// ---- paths ----

char pathSeparator() { return '/'; }
bool isPathSeparator(char c) { return c == '/'; }
std::size_t volumeLength(std::string_view) { return 0; }

namespace {

// $`variable` (absolute), else `underHome` below $HOME; on macOS `macUnderHome` below $HOME.
std::expected<std::string, Error> userDir(const getenvFunc& getenv, const std::string& variable,
                                          std::string_view underHome,
                                          std::string_view macUnderHome) {
#if defined(__APPLE__)
  (void)variable;
  (void)underHome;
  std::string dir = getenv("HOME");
  if (dir.empty()) return fail("$HOME is not defined");
  return dir + std::string(macUnderHome);
#else
  (void)macUnderHome;
  std::string dir = getenv(variable);
  if (dir.empty()) {
    dir = getenv("HOME");
    if (dir.empty()) return fail("neither $" + variable + " nor $HOME are defined");
    return dir + std::string(underHome);
  }
  if (dir[0] != '/') return fail("path in $" + variable + " is relative");
  return dir;
#endif
}

}  // namespace

std::expected<std::string, Error> userConfigDir(const getenvFunc& getenv) {
  return userDir(getenv, "XDG_CONFIG_HOME", "/.config", "/Library/Application Support");
}

std::expected<std::string, Error> userCacheDir(const getenvFunc& getenv) {
  return userDir(getenv, "XDG_CACHE_HOME", "/.cache", "/Library/Caches");
}

// ---- files ----

bool syncToDisk(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

std::expected<newFile, Error> createFileBeside(const std::string& path) {
  newFile made{.file = nullptr, .name = path + ".XXXXXX"};
  // mkostemp opens with O_CREAT | O_EXCL, which also refuses a link at the name.
  const int fd = ::mkostemp(made.name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", path + ".XXXXXX", errno));
  made.file = ::fdopen(fd, "wb");
  if (made.file == nullptr) {
    const int e = errno;
    ::close(fd);
    ::unlink(made.name.c_str());
    return std::unexpected(osError("open", made.name, e));
  }
  return made;
}

std::expected<std::string, Error> readFile(const std::string& path, std::size_t maxBytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes) {
      ::close(fd);
      return fail(osError("read", path, EFBIG));
    }
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  // The size is checked while reading too: pipes, devices and files that grow have none up front.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > maxBytes - data.size()) {
      ::close(fd);
      return fail(osError("read", path, EFBIG));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// ---- the process: arguments, environment, output ----

std::vector<std::string> processArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string processGetenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

writer standardStream(int fd) {
  return [fd](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // A stream someone else made non-blocking is full for now, not broken: wait for room.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd, POLLOUT, 0};
          if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return fail(osError("write", fd == 1 ? "/dev/stdout" : "/dev/stderr", errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
}

// ---- memory ----

void keepFreedMemory() {
#ifdef __GLIBC__
  constexpr int keep = 64 << 20;  // more than a whole run of batches holds at once
  mallopt(M_TRIM_THRESHOLD, keep);
  mallopt(M_MMAP_THRESHOLD, keep);
#endif
}

void reserveHeap(std::size_t size) {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t hugePage = 2 << 20;
  if (size < 2 * hugePage) return;
  void* block = std::malloc(size);
  if (block == nullptr) return;
  // madvise wants whole pages; huge pages then form on the 2 MiB boundaries inside.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t start = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t end = (begin + size) & ~(page - 1);
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  std::free(block);
#else
  (void)size;
#endif
}

// ---- sockets ----

socketHandle openSocket(int family, int type, int protocol) {
#ifdef SOCK_CLOEXEC
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
  const int fd = ::socket(family, type, protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

bool socketConnected(socketHandle socket) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace orvale::cli
