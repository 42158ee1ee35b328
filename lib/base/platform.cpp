#include "base/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/text.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// after windows.h, whose types it uses
#include <shellapi.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvale::cli {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
bool isSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
#endif

// The length of the volume name that starts a path: "C:" or "\\host\share" on Windows, none
// elsewhere. Cleaning never touches it.
std::size_t volumeLength([[maybe_unused]] std::string_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) {
    return 2;
  }
  if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2]) &&
      path[2] != '.') {
    std::size_t n = 3;
    while (n < path.size() && !isSeparator(path[n])) ++n;  // host
    if (n + 1 < path.size() && !isSeparator(path[n + 1])) {
      ++n;
      while (n < path.size() && !isSeparator(path[n])) ++n;  // share
      return n;
    }
  }
#endif
  return 0;
}

// Lexical cleaning: separators merged and made the platform's own, "." dropped, ".." removing the
// part before it (and dropped at the root), "." for an empty result.
std::string cleanPath(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::string out;
  for (char c : path.substr(0, vol)) out += isSeparator(c) ? kSeparator : c;
  const std::string_view rest = path.substr(vol);
  const bool rooted = !rest.empty() && isSeparator(rest[0]);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0; at <= rest.size();) {
    std::size_t end = at;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    const std::string_view part = rest.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  if (rooted) out += kSeparator;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += parts[i];
  }
  if (parts.empty() && !rooted) out += '.';
  return out;
}

#ifdef _WIN32

// The system's text for an error code: US English where the system has it, else its own
// language; "winapi error #N" when it has none.
std::string systemText(DWORD code) {
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, lang, buf, 512, nullptr);
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n')) --n;
    if (n > 0) return narrow(std::wstring_view(buf, n));
  }
  return "winapi error #" + std::to_string(code);
}

// File, path and network-path not found are the not-found condition, a closed pipe the
// broken-pipe one; every other code is neither.
Error systemError(std::string_view op, std::string_view path, DWORD code) {
  const bool notFound =
      code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_BAD_NETPATH;
  // A reader that went away is told apart by the runner, whatever the C library maps.
  const bool closedPipe = code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA;
  const std::error_code ec = notFound ? std::make_error_code(std::errc::no_such_file_or_directory)
                             : closedPipe
                                 ? std::make_error_code(std::errc::broken_pipe)
                                 : std::error_code(static_cast<int>(code), std::system_category());
  return Error(std::string(op) + " " + std::string(path) + ": " + systemText(code), ec);
}

#else

Error osError(std::string_view op, std::string_view path, int err) {
  const std::error_code ec(err, std::generic_category());
  return Error(std::string(op) + " " + std::string(path) + ": " + ec.message(), ec);
}

#endif

}  // namespace

#ifdef _WIN32

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

std::vector<std::string> commandLineArgs(const std::wstring& commandLine) {
  std::vector<std::string> args;
  // An empty line would make the system put the running program's path in its place.
  if (commandLine.empty()) return args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &argc);
  if (argv == nullptr) return args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

std::vector<std::string> processArgs(int, char**) { return commandLineArgs(GetCommandLineW()); }

#else

std::vector<std::string> processArgs(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

#endif

std::expected<std::string, Error> userConfigDir(const getenvFunc& getenv) {
#if defined(_WIN32)
  std::string dir = getenv("AppData");
  if (dir.empty()) return fail("%AppData% is not defined");
  return dir;
#elif defined(__APPLE__)
  std::string dir = getenv("HOME");
  if (dir.empty()) return fail("$HOME is not defined");
  return dir + "/Library/Application Support";
#else
  std::string dir = getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    dir = getenv("HOME");
    if (dir.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return dir + "/.config";
  }
  if (dir[0] != '/') return fail("path in $XDG_CONFIG_HOME is relative");
  return dir;
#endif
}

std::string joinPathParts(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // No separator after one that is already there, nor after a bare drive such as "C:".
    const bool needSeparator = !joined.empty() && !isSeparator(joined.back()) &&
                               !(kSeparator == '\\' && joined.back() == ':');
    if (needSeparator) joined += kSeparator;
    joined += part;
  }
  if (joined.empty()) return {};
  return cleanPath(joined);
}

#ifdef _WIN32

std::expected<std::string, Error> readFile(const std::string& path, std::size_t maxBytes) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(systemError("open", path, GetLastError()));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      return fail(systemError("read", path, code));
    }
    if (n == 0) break;
    if (n > maxBytes - data.size()) {
      CloseHandle(h);
      return fail(systemError("read", path, ERROR_FILE_TOO_LARGE));
    }
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

std::string processGetenv(std::string_view name) {
  const std::wstring wname = widen(name);
  const DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(got < n ? got : 0);
  return narrow(value);
}

writer standardStream(int fd) {
  const HANDLE h = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  const std::string name = fd == 1 ? "/dev/stdout" : "/dev/stderr";
  DWORD mode = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
    // A console shows wide characters whatever its code page; files and pipes get UTF-8 bytes.
    return [h, name](std::string_view bytes) -> Status {
      const std::wstring w = widen(bytes);
      for (std::size_t at = 0; at < w.size();) {
        // Older consoles refuse one large write; a piece never ends inside a surrogate pair.
        std::size_t piece = std::min<std::size_t>(w.size() - at, 8192);
        if (at + piece < w.size() && w[at + piece - 1] >= 0xD800 && w[at + piece - 1] <= 0xDBFF) {
          --piece;
        }
        DWORD n = 0;
        if (!WriteConsoleW(h, w.data() + at, static_cast<DWORD>(piece), &n, nullptr)) {
          return fail(systemError("write", name, GetLastError()));
        }
        if (n == 0) return fail(systemError("write", name, ERROR_WRITE_FAULT));
        at += n;
      }
      return {};
    };
  }
  return [h, name](std::string_view bytes) -> Status {
    while (!bytes.empty()) {
      DWORD n = 0;
      if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr)) {
        return fail(systemError("write", name, GetLastError()));
      }
      bytes.remove_prefix(n);
    }
    return {};
  };
}

socketHandle openSocket(int family, int type, int protocol) {
  // Overlapped, as socket() would make it; not inherited by child processes.
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? badSocket : static_cast<socketHandle>(s);
}

bool socketConnected(socketHandle socket) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  return ::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

#else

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

#endif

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

}  // namespace orvale::cli
