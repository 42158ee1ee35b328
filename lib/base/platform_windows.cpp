// platform.h on Windows: wide-character system calls, with UTF-8 at the interface.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// after windows.h, whose types it uses
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "base/platform.h"
#include "base/platform_path.h"
#include "base/text.h"

namespace orvale::cli {
namespace {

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

}  // namespace

// ---- text conversions ----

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

// ---- paths ----

char pathSeparator() { return '\\'; }
bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

std::size_t volumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0])) return 2;
  if (path.size() >= 5 && isPathSeparator(path[0]) && isPathSeparator(path[1]) &&
      !isPathSeparator(path[2]) && path[2] != '.') {
    std::size_t n = 3;
    while (n < path.size() && !isPathSeparator(path[n])) ++n;  // host
    if (n + 1 < path.size() && !isPathSeparator(path[n + 1])) {
      ++n;
      while (n < path.size() && !isPathSeparator(path[n])) ++n;  // share
      return n;
    }
  }
  return 0;
}

std::expected<std::string, Error> userConfigDir(const getenvFunc& getenv) {
  std::string dir = getenv("AppData");
  if (dir.empty()) return fail("%AppData% is not defined");
  return dir;
}

std::expected<std::string, Error> userCacheDir(const getenvFunc& getenv) {
  std::string dir = getenv("LocalAppData");
  if (dir.empty()) return fail("%LocalAppData% is not defined");
  return dir;
}

// ---- files ----

bool syncToDisk(std::FILE* f) { return std::fflush(f) == 0 && _commit(_fileno(f)) == 0; }

std::expected<newFile, Error> createFileBeside(const std::string& path) {
  std::random_device random;
  int err = EEXIST;
  // A name taken by another file is passed over for the next; _O_EXCL never opens it.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    char ending[16];
    std::snprintf(ending, sizeof ending, ".%08x", static_cast<unsigned>(random()));
    newFile made{.file = nullptr, .name = path + ending};
    const int fd = _wopen(widen(made.name).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
    if (fd < 0) {
      err = errno;
      continue;
    }
    made.file = _fdopen(fd, "wb");
    if (made.file != nullptr) return made;
    err = errno;
    _close(fd);
    _wunlink(widen(made.name).c_str());
    const std::error_code ec(err, std::generic_category());
    return std::unexpected(Error("open " + made.name + ": " + ec.message(), ec));
  }
  const std::error_code ec(err, std::generic_category());
  return std::unexpected(Error("open " + path + ": " + ec.message(), ec));
}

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

// ---- the process: arguments, environment, output ----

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

// ---- memory: the system's heap needs no hints ----

void keepFreedMemory() {}

void reserveHeap(std::size_t) {}

// ---- sockets ----

socketHandle openSocket(int family, int type, int protocol) {
  // Overlapped, as socket() would make it; not inherited by child processes.
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0,
                              WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kBadSocket : static_cast<socketHandle>(s);
}

bool socketConnected(socketHandle socket) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  return ::getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace orvale::cli
