#include "bulk/process.h"

#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace orvale::cli::bulk {

#ifdef _WIN32

reader standardInput() {
  _setmode(_fileno(stdin), _O_BINARY);
  return [](char* buffer, std::size_t size) -> std::expected<std::size_t, Error> {
    const int n = _read(0, buffer, static_cast<unsigned>(size > (1u << 30) ? 1u << 30 : size));
    if (n < 0) {
      const std::error_code code(errno, std::generic_category());
      return fail(Error("read /dev/stdin: " + code.message(), code));
    }
    return static_cast<std::size_t>(n);
  };
}

std::optional<outputFileState> standardOutputFile() { return std::nullopt; }

std::optional<outputFileState> fileStateOf(const std::string&) { return std::nullopt; }

bool isTerminal(int fd) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), &mode) != 0;
}

#else

reader standardInput() {
  return [](char* buffer, std::size_t size) -> std::expected<std::size_t, Error> {
    for (;;) {
      const ssize_t n = ::read(0, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      const std::error_code code(errno, std::generic_category());
      return fail(Error("read /dev/stdin: " + code.message(), code));
    }
  };
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

namespace {

std::optional<outputFileState> stateOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return outputFileState{static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino),
                         static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

std::optional<outputFileState> standardOutputFile() {
  struct stat st {};
  if (::fstat(1, &st) != 0) return std::nullopt;
  return stateOf(st);
}

std::optional<outputFileState> fileStateOf(const std::string& name) {
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return std::nullopt;
  return stateOf(st);
}

#endif

void shareOneHeap() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace orvale::cli::bulk
