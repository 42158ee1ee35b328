// What the program needs from the operating system: the configuration folder, whole-file reads,
// path joining, the environment, the two output streams, and the sockets of the HTTP exchange.
// Path joining is in platform.cpp; the rest in platform_posix.cpp or platform_windows.cpp, the
// one the build picks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/io.h"

namespace orvale::cli {

// The user's per-user configuration folder, looked up through `getenv`: $XDG_CONFIG_HOME or
// $HOME/.config on Unix, $HOME/Library/Application Support on macOS, %AppData% on Windows.
std::expected<std::string, Error> userConfigDir(const getenvFunc& getenv);

// The user's cache folder, likewise: $XDG_CACHE_HOME or $HOME/.cache on Unix,
// $HOME/Library/Caches on macOS, %LocalAppData% on Windows.
std::expected<std::string, Error> userCacheDir(const getenvFunc& getenv);

// Reads a whole file of at most `maxBytes` bytes. Failures read "open PATH: <OS text>" or
// "read PATH: <OS text>" and carry the OS code, so that
// err.is(std::errc::no_such_file_or_directory) tells a missing file apart; a longer file fails as a
// read with the OS's "file too large" code.
std::expected<std::string, Error> readFile(const std::string& path, std::size_t maxBytes);

// Writes out what `f` holds and has the system put it on disk: before a rename puts the file in
// the place of another, so that a crash soon after cannot leave the name on an empty file.
bool syncToDisk(std::FILE* f);

// A file made for writing beside `path`, under a name of its own (`path` and a unique ending),
// for text that is renamed over `path` once whole. The call creates it or fails: a file or a link
// someone else put at a name is never opened, so a shared folder such as /tmp is safe. Readable
// and writable by the user only; on failure nothing is left behind.
struct newFile {
  std::FILE* file = nullptr;
  std::string name;
};
std::expected<newFile, Error> createFileBeside(const std::string& path);

// Joins path parts by the platform's rules and cleans the result lexically.
std::string joinPathParts(std::initializer_list<std::string_view> parts);
template <class... Parts>
std::string joinPath(const Parts&... parts) {
  return joinPathParts({std::string_view(parts)...});
}

// The process's arguments after the program name, as UTF-8. On Windows they are taken from the
// wide command line, not from argv, which holds them in the ANSI code page (so characters outside
// it would be lost).
std::vector<std::string> processArgs(int argc, char** argv);

#ifdef _WIN32
// Splits a Windows command line by the system's rules (CommandLineToArgvW) and returns the
// arguments after the program name as UTF-8.
std::vector<std::string> commandLineArgs(const std::wstring& commandLine);

// UTF-8 and UTF-16 conversions; bytes that are not UTF-8 become U+FFFD, and so do lone
// surrogates.
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);
#endif

// The process environment: a variable's value, empty when unset. Names match without regard to
// case on Windows.
std::string processGetenv(std::string_view name);

// Asks the allocator to keep freed memory for reuse instead of handing it back to the system at
// once. A run of many batches frees and allocates about the same amount for every answer, and
// returning it each time makes every batch fault the same pages in again. Process-wide: for the
// process entry only.
void keepFreedMemory();

// Grows the heap by `size` bytes ahead of a run that will fill about that much, and asks the
// system to back it with huge pages where it can: the allocations that follow are carved out of
// it, and 50,000 addresses' copies, results and report then cost a few hundred page faults instead
// of thousands, which on a virtual machine took more time than the lookups' own work. Relies on
// the thresholds of keepFreedMemory, which keep a block of this size on the heap, and there after
// it is freed. Only a hint where huge pages are not to be had. Process-wide: for the process
// entry only.
void reserveHeap(std::size_t size);

// A writer over the process's standard output (fd 1) or standard error (fd 2). Writes retry
// partial writes and interruptions; a failure reads "write /dev/stdout: <OS text>". On a Windows
// console the UTF-8 text is passed on as UTF-16.
writer standardStream(int fd);

// A socket as the system names it (SOCKET on Windows, a descriptor elsewhere).
#ifdef _WIN32
using socketHandle = std::uintptr_t;
inline constexpr socketHandle kBadSocket = ~socketHandle{0};  // INVALID_SOCKET
#else
using socketHandle = int;
inline constexpr socketHandle kBadSocket = -1;
#endif

// Opens a socket that child processes do not inherit; kBadSocket when it cannot.
socketHandle openSocket(int family, int type, int protocol);

// Whether a socket's connection is up: it has a peer.
bool socketConnected(socketHandle socket);

}  // namespace orvale::cli
