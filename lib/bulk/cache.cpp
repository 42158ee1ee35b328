#include "bulk/cache.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "base/platform.h"
#include "wire/json.h"

namespace orvale::cli::bulk {
namespace {

constexpr std::string_view kMagic = "orvale-bulk cache 1\t";
constexpr std::string_view kSuffix = ".cache";
// A fetch time this far ahead of the clock is a clock that was set back: not trusted.
constexpr std::int64_t kClockSlack = 300;

std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

template <class Int>
bool readInt(std::string_view text, Int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

void appendV6(std::string& out, const ipBytes& a) {
  char group[8];
  for (int i = 0; i < 16; i += 2) {
    if (i > 0) out += ':';
    std::snprintf(group, sizeof group, "%x", a[i] << 8 | a[i + 1]);
    out += group;
  }
}

}  // namespace

network networkOf(const ipBytes& a, int bits) {
  network n;
  n.v4 = isIPv4(a);
  const int total = n.v4 ? 32 : 128;
  bits = std::clamp(bits, 0, total);
  n.bits = static_cast<std::uint8_t>(bits);
  n.base = a;
  const int from = n.v4 ? 12 : 0;  // IPv4's bits are the last four bytes
  for (int i = 0; i < total / 8; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    n.base[from + i] &= static_cast<std::uint8_t>(0xFF00 >> keep);
  }
  return n;
}

std::optional<network> parseNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto a = parseIP(text.substr(0, slash));
  int bits = 0;
  if (!a || !readInt(text.substr(slash + 1), bits) || bits < 0) return std::nullopt;
  const bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128) || v4 != isIPv4(*a)) return std::nullopt;
  const network n = networkOf(*a, bits);
  if (n.base != *a) return std::nullopt;  // bits set past the prefix: not a network's text
  return n;
}

std::string networkText(const network& n) {
  std::string out;
  if (n.v4) {
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out += '.';
      out += std::to_string(n.base[i]);
    }
  } else {
    appendV6(out, n.base);
  }
  return out + "/" + std::to_string(n.bits);
}

network answerNetwork(const ipBytes& a, const Result& r) {
  const network host = networkOf(a, 128);
  if (r.Detail.Network.empty()) return host;
  const auto said = parseNetwork(r.Detail.Network);
  if (!said || said->v4 != host.v4 || networkOf(a, said->bits) != *said) return host;
  return *said;
}

std::size_t answerCache::networkHash::operator()(const network& n) const {
  std::uint64_t high = 0, low = 0;
  std::memcpy(&high, n.base.data(), 8);
  std::memcpy(&low, n.base.data() + 8, 8);
  return std::hash<std::uint64_t>{}(high * 0x9E3779B97F4A7C15ULL ^ low ^ (n.bits + 129 * n.v4));
}

void answerCache::answerOf(const entry& e, Result& out) const {
  out = answers_.get(e.answer);
  out.Detail.Network = e.network;
}

bool answerCache::find(const ipBytes& a, std::int64_t now, Result& out) const {
  const bool v4 = isIPv4(a);
  const int longest = v4 ? 32 : 128;
  for (int bits = longest; bits >= 0; --bits) {
    if ((v4 ? v4Lengths_[bits] : v6Lengths_[bits]) == 0) continue;
    const auto it = entries_.find(networkOf(a, bits));
    if (it == entries_.end()) continue;
    // The most specific network decides: an old answer for it is not made up for by a wider
    // network's, which the service may no longer say holds here.
    const std::int64_t age = now - it->second.fetched;
    if (age >= ttl_ || age < -kClockSlack) return false;
    answerOf(it->second, out);
    return true;
  }
  return false;
}

bool answerCache::put(const network& n, const Result& r, std::int64_t fetched) {
  auto it = entries_.find(n);
  if (it != entries_.end() && it->second.fetched >= fetched) return false;
  if (it == entries_.end() && entries_.size() >= kCacheEntries) return false;
  Result content = r;
  std::string said = std::exchange(content.Detail.Network, {});
  const std::uint32_t id = answers_.add(content);
  if (it != entries_.end()) {
    it->second = {id, fetched, std::move(said)};
  } else {
    entries_.emplace(n, entry{id, fetched, std::move(said)});
    ++(n.v4 ? v4Lengths_[n.bits] : v6Lengths_[n.bits]);
  }
  return true;
}

bool answerCache::add(const network& n, const Result& r, std::int64_t fetched) {
  const bool kept = put(n, r, fetched);
  changed_ = changed_ || kept;
  return kept;
}

void answerCache::merge(const answerCache& other) {
  Result r;
  for (const auto& [n, e] : other.entries_) {
    other.answerOf(e, r);
    put(n, r, e.fetched);
  }
}

std::string answerCache::write(std::string_view service, std::int64_t now) const {
  std::vector<std::pair<const network*, const entry*>> fresh;
  fresh.reserve(entries_.size());
  for (const auto& [n, e] : entries_) {
    if (now - e.fetched < ttl_) fresh.emplace_back(&n, &e);
  }
  std::sort(fresh.begin(), fresh.end(),
            [](const auto& a, const auto& b) { return a.second->fetched > b.second->fetched; });
  if (fresh.size() > kCacheEntries) fresh.resize(kCacheEntries);
  std::string out(kMagic);
  out += service;
  out += '\n';
  Result r;
  for (const auto& [n, e] : fresh) {
    answerOf(*e, r);
    out += networkText(*n);
    out += '\t';
    out += std::to_string(e->fetched);
    out += '\t';
    appendRecord(out, serviceResultFields(), &r, jsonStyle{});
    out += '\n';
  }
  return out;
}

Status answerCache::read(std::string_view text, std::string_view service) {
  const std::size_t headerEnd = text.find('\n');
  if (!text.starts_with(kMagic) || headerEnd == std::string_view::npos) {
    return fail("不是 orvale-bulk 的缓存文件");
  }
  if (text.substr(kMagic.size(), headerEnd - kMagic.size()) != service) {
    return fail("是另一个服务地址的缓存");
  }
  struct row {
    network n;
    std::int64_t fetched;
    Result r;
  };
  std::vector<row> rows;
  std::size_t lineNo = 1;
  for (std::size_t at = headerEnd + 1; at < text.size(); ++lineNo) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos)
      return fail("第 " + std::to_string(lineNo + 1) + " 行不完整");
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t tab1 = line.find('\t');
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    const auto bad = [&] { return fail("第 " + std::to_string(lineNo + 1) + " 行无效"); };
    if (tab2 == std::string_view::npos || rows.size() >= kCacheEntries) return bad();
    row r;
    const auto n = parseNetwork(line.substr(0, tab1));
    if (!n || !readInt(line.substr(tab1 + 1, tab2 - tab1 - 1), r.fetched)) return bad();
    r.n = *n;
    if (!readRecord(line.substr(tab2 + 1), serviceResultFields(), r.r)) return bad();
    // The answer must be for the network it is filed under, as it was when written.
    if (answerNetwork(r.n.base, r.r) != r.n || !r.r.IP.empty()) return bad();
    rows.push_back(std::move(r));
  }
  for (const row& r : rows) put(r.n, r.r, r.fetched);
  return {};
}

std::string cacheFolder(std::string_view cacheDir) { return joinPath(cacheDir, "orvale", "bulk"); }

std::string cacheFilePath(std::string_view cacheDir, std::string_view service) {
  char name[17];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(fnv1a(service)));
  return joinPath(cacheFolder(cacheDir), std::string(name) + std::string(kSuffix));
}

Status loadCache(answerCache& cache, const std::string& path, std::string_view service) {
  auto text = readFile(path, kCacheFileBytes);
  if (!text) {
    if (text.error().is(std::errc::no_such_file_or_directory)) return {};
    return fail(std::move(text.error()));
  }
  if (auto read = cache.read(*text, service); !read) {
    return fail(Error::wrap(path + ": ", std::move(read.error())));
  }
  return {};
}

namespace {

// Holds the lock file beside the cache while it is read again and replaced. Should the lock file
// not open, the rename alone still keeps the cache whole; runs at once may then lose each other's
// answers.
class fileLock {
 public:
  explicit fileLock(const std::string& path) {
#ifndef _WIN32
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
#else
    handle_ = CreateFileW(fsPath(path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ != INVALID_HANDLE_VALUE) {
      OVERLAPPED at{};
      locked_ = LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
    }
#endif
  }
  ~fileLock() {
#ifndef _WIN32
    if (fd_ >= 0) ::close(fd_);
#else
    if (handle_ == INVALID_HANDLE_VALUE) return;
    if (locked_) {
      OVERLAPPED at{};
      UnlockFileEx(handle_, 0, 1, 0, &at);
    }
    CloseHandle(handle_);
#endif
  }
  fileLock(const fileLock&) = delete;
  fileLock& operator=(const fileLock&) = delete;

 private:
#ifndef _WIN32
  int fd_ = -1;
#else
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool locked_ = false;
#endif
};

// Through std::filesystem's path, so that a folder named in UTF-8 is found on Windows too.
Status writeWhole(const std::string& path, std::string_view text) {
  std::ofstream out(fsPath(path), std::ios::binary | std::ios::trunc);
  if (!out) {
    const std::error_code code(errno, std::generic_category());
    return fail(Error("open " + path + ": " + code.message(), code));
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    std::error_code ignored;
    std::filesystem::remove(fsPath(path), ignored);
    return fail("write " + path + ": failed");
  }
  return {};
}

}  // namespace

Status saveCache(const answerCache& cache, const std::string& path, std::string_view service,
                 std::int64_t now) {
  std::error_code ec;
  const auto folder = fsPath(path).parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error("mkdir " + folder.string() + ": " + ec.message(), ec));
  fileLock lock(path + ".lock");
  // What other runs wrote since this one read the file is kept; a broken file is replaced.
  answerCache merged(cache.ttl());
  (void)loadCache(merged, path, service);
  merged.merge(cache);
  const std::string temp = path + ".tmp" + std::to_string(std::random_device{}() % 1'000'000'000);
  if (auto wrote = writeWhole(temp, merged.write(service, now)); !wrote) return wrote;
  std::filesystem::rename(fsPath(temp), fsPath(path), ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(fsPath(temp), ignored);
    return fail(Error("rename " + temp + ": " + ec.message(), ec));
  }
  return {};
}

std::expected<std::size_t, Error> clearCache(std::string_view cacheDir) {
  const auto folder = fsPath(cacheFolder(cacheDir));
  std::error_code ec;
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kSuffix)) continue;
    if (std::filesystem::remove(it->path(), ec); ec) break;
    ++removed;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail(Error(folder.string() + ": " + ec.message(), ec));
  }
  return removed;
}

}  // namespace orvale::cli::bulk
