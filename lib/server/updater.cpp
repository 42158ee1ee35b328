#include "server/updater.h"

#include <fcntl.h>
#include <maxminddb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/platform.h"
#include "base/text.h"
#include "server/utc.h"

namespace orvale::server {
namespace {

// Records looked at, and search-tree nodes walked at most to find them.
constexpr std::size_t kSampleRecords = 64;
constexpr std::size_t kMaxNodesWalked = 1 << 20;

enum class layout { unknown, flat, nested, asn };

bool hasMember(MMDB_entry_s entry, const char* name) {
  MMDB_entry_data_s d{};
  return MMDB_get_value(&entry, &d, name, nullptr) == MMDB_SUCCESS && d.has_data;
}

layout layoutOf(const MMDB_entry_s& e) {
  if (hasMember(e, "autonomous_system_number")) return layout::asn;
  if (hasMember(e, "country_code")) return layout::flat;
  for (const char* name : {"country", "registered_country", "continent"}) {
    if (hasMember(e, name)) return layout::nested;
  }
  return layout::unknown;
}

// The first records of the file, walking its search tree from the root, smaller addresses first.
std::expected<std::vector<MMDB_entry_s>, Error> sampleRecords(MMDB_s& db) {
  std::vector<MMDB_entry_s> found;
  std::vector<std::uint32_t> stack = {0};
  for (std::size_t walked = 0;
       !stack.empty() && found.size() < kSampleRecords && walked < kMaxNodesWalked; ++walked) {
    const std::uint32_t node = stack.back();
    stack.pop_back();
    MMDB_search_node_s n{};
    if (MMDB_read_node(&db, node, &n) != MMDB_SUCCESS) {
      return std::unexpected(Error("搜索树已损坏"));
    }
    // Pushed right first, so that the left (smaller) half is walked first.
    for (const auto& [type, record, entry] :
         {std::tuple{n.right_record_type, n.right_record, n.right_record_entry},
          std::tuple{n.left_record_type, n.left_record, n.left_record_entry}}) {
      if (type == MMDB_RECORD_TYPE_INVALID) return std::unexpected(Error("搜索树已损坏"));
      if (type == MMDB_RECORD_TYPE_SEARCH_NODE) stack.push_back(static_cast<std::uint32_t>(record));
      if (type == MMDB_RECORD_TYPE_DATA) found.push_back(entry);
    }
  }
  if (found.empty()) return std::unexpected(Error("文件中没有任何记录"));
  return found;
}

// Each record decodes whole and is of one layout, which is the type's; a city file names a city.
cli::Status checkRecords(const std::vector<MMDB_entry_s>& records, std::string_view type) {
  const std::string lower = cli::asciiLower(type);
  const layout want = lower.find("asn") != std::string::npos ? layout::asn : layout::unknown;
  bool city = false;
  layout seen = layout::unknown;
  for (const auto& e : records) {
    MMDB_entry_data_list_s* list = nullptr;
    MMDB_entry_s entry = e;
    const int rc = MMDB_get_entry_data_list(&entry, &list);
    MMDB_free_entry_data_list(list);
    if (rc != MMDB_SUCCESS) {
      return std::unexpected(Error(std::string("记录无法读取: ") + MMDB_strerror(rc)));
    }
    const layout l = layoutOf(e);
    if (l == layout::unknown || (seen != layout::unknown && l != seen) ||
        (want == layout::asn) != (l == layout::asn)) {
      return std::unexpected(Error("记录的字段与类型 \"" + std::string(type) +
                                   "\" 不符（城市数据须有 country_code 或 country，ASN 数据须有 "
                                   "autonomous_system_number）"));
    }
    seen = l;
    city = city || hasMember(e, "city");
  }
  if (seen != layout::asn && !city) {
    return std::unexpected(Error("前 " + std::to_string(records.size()) + " 条记录都没有城市"));
  }
  return {};
}

std::string shownDate(long long seconds) { return utcDate(seconds, true); }

// Renames `from` to `to`; a file on another file system is copied beside `to` first, so that
// `to` is replaced at once either way. The file is made readable by the service's user, and on
// disk before it takes the old one's place.
cli::Status putInPlace(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::string source = from;
  if (::chmod(from.c_str(), 0644) != 0) {
    return std::unexpected(Error("无法设置 " + from + " 的权限: " + std::strerror(errno)));
  }
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) {
    return std::unexpected(Error("无法把 " + from + " 改名为 " + to + ": " + std::strerror(errno)));
  }
  // The copy gets a name no one else can have planted a link at.
  const fs::path target(to);
  auto made = cli::createFileBeside(target.parent_path() / ("." + target.filename().string()));
  if (!made) return std::unexpected(Error::wrap("无法在 " + to + " 旁创建副本: ", made.error()));
  const std::string part = made->name;
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  bool copied = in >= 0;
  char buf[1 << 16];
  while (copied) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      copied = n == 0;
      break;
    }
    copied =
        std::fwrite(buf, 1, static_cast<std::size_t>(n), made->file) == static_cast<std::size_t>(n);
  }
  const int copyErr = errno;
  if (in >= 0) ::close(in);
  copied = copied && ::fchmod(::fileno(made->file), 0644) == 0 && cli::syncToDisk(made->file);
  copied = std::fclose(made->file) == 0 && copied;
  if (!copied) {
    fs::remove(part, ec);
    return std::unexpected(
        Error("无法复制 " + from + " 到 " + part + ": " + std::strerror(copyErr)));
  }
  if (::rename(part.c_str(), to.c_str()) != 0) {
    const int e = errno;
    fs::remove(part, ec);
    return std::unexpected(Error("无法把 " + part + " 改名为 " + to + ": " + std::strerror(e)));
  }
  fs::remove(from, ec);
  return {};
}

}  // namespace

std::expected<mmdbFacts, Error> inspectMMDB(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    return std::unexpected(Error(std::strerror(e), std::error_code(e, std::generic_category())));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("不是普通文件"));
  mmdbFacts facts;
  facts.size = static_cast<std::uintmax_t>(st.st_size);
  if (facts.size > kMaxDataFile) {
    return std::unexpected(Error("文件有 " + std::to_string(facts.size) + " 字节，超过上限 " +
                                 std::to_string(kMaxDataFile)));
  }
  MMDB_s db{};
  if (const int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db); rc != MMDB_SUCCESS) {
    return std::unexpected(Error(std::string("不是可读的 MaxMind DB 文件: ") + MMDB_strerror(rc)));
  }
  facts.type = db.metadata.database_type ? db.metadata.database_type : "";
  facts.builtAt = static_cast<long long>(db.metadata.build_epoch);
  const std::string lower = cli::asciiLower(facts.type);
  cli::Status checked;
  if (lower.find("city") == std::string::npos && lower.find("asn") == std::string::npos) {
    checked = std::unexpected(Error("类型 \"" + facts.type + "\" 不是城市或 ASN 数据"));
  } else if (auto records = sampleRecords(db); !records) {
    checked = std::unexpected(records.error());
  } else {
    checked = checkRecords(*records, facts.type);
  }
  MMDB_close(&db);
  if (!checked) return std::unexpected(checked.error());
  return facts;
}

std::expected<bool, Error> isNewer(const mmdbFacts& candidate,
                                   const std::optional<mmdbFacts>& current) {
  if (!current) return true;
  if (candidate.type != current->type) {
    return std::unexpected(
        Error("类型 \"" + candidate.type + "\" 与正在使用的 \"" + current->type + "\" 不同"));
  }
  if (candidate.builtAt < current->builtAt) {
    return std::unexpected(Error("生成于 " + shownDate(candidate.builtAt) +
                                 "，比正在使用的（生成于 " + shownDate(current->builtAt) +
                                 "）更旧"));
  }
  if (candidate.size < current->size / 2 || candidate.size / 4 > current->size) {
    return std::unexpected(Error("大小 " + std::to_string(candidate.size) + " 字节与正在使用的 " +
                                 std::to_string(current->size) +
                                 " 字节相差过大（须在其一半到四倍之间）"));
  }
  return candidate.builtAt > current->builtAt;
}

int installData(const std::vector<std::string>& args, const cli::writer& out,
                const cli::writer& err) {
  if (args.size() < 2 || args.front().starts_with("-")) {
    (void)err("用法：orvale-server install-data 目录 文件...\n");
    return 2;
  }
  const std::string& dir = args.front();
  if (std::error_code ec; !std::filesystem::is_directory(dir, ec)) {
    (void)err("orvale-server: " + dir + " 不是目录，未替换任何文件\n");
    return 1;
  }
  struct plan {
    std::string from, to;
    mmdbFacts facts;
    std::optional<mmdbFacts> current;
    bool newer = false;
  };
  std::vector<plan> plans;
  int failed = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    plan p;
    p.from = args[i];
    p.to = (std::filesystem::path(dir) / std::filesystem::path(args[i]).filename()).string();
    auto checked = [&]() -> std::expected<bool, Error> {
      auto facts = inspectMMDB(p.from);
      if (!facts) return std::unexpected(facts.error());
      p.facts = *facts;
      // Nothing in place yet, or a broken file there: any sound file may take the place.
      if (auto current = inspectMMDB(p.to)) p.current = *current;
      return isNewer(p.facts, p.current);
    }();
    if (!checked) {
      (void)err("orvale-server: 数据文件 " + p.from + " 未通过检查: " + checked.error().text() +
                "\n");
      ++failed;
      continue;
    }
    p.newer = *checked;
    plans.push_back(std::move(p));
  }
  if (failed > 0) {
    (void)err("orvale-server: 未替换任何文件\n");
    return 1;
  }
  for (const auto& p : plans) {
    if (!p.newer) {
      (void)out(p.to + " 已是最新（生成于 " + shownDate(p.facts.builtAt) + "），未替换\n");
      continue;
    }
    if (auto placed = putInPlace(p.from, p.to); !placed) {
      (void)err("orvale-server: " + placed.error().text() + "\n");
      return 1;
    }
    (void)out("已换上 " + p.to + "（生成于 " + shownDate(p.facts.builtAt) +
              (p.current ? "，原为 " + shownDate(p.current->builtAt) : std::string()) + "）\n");
  }
  return 0;
}

}  // namespace orvale::server
