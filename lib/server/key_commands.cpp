#include "server/key_commands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/platform.h"
#include "base/text.h"
#include "server/keys.h"
#include "server/limits.h"
#include "server/options.h"
#include "server/run.h"
#include "wire/json.h"

namespace orvale::server {
namespace {

constexpr std::string_view kUsage =
    "用法: orvale-server keys new --keys 文件 --label 标签 [--plan 套餐]\n"
    "      orvale-server keys list --keys 文件\n"
    "      orvale-server keys revoke 标签 --keys 文件\n"
    "      orvale-server keys plan 标签 套餐 --keys 文件\n";

struct keysArgs {
  std::string command, file, plan, label;
  std::vector<std::string> positional;
};

std::expected<keysArgs, Error> parseKeysArgs(const std::vector<std::string>& args) {
  keysArgs k;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("--")) {
      (k.command.empty() ? k.command : k.positional.emplace_back()) = std::string(arg);
      continue;
    }
    arg.remove_prefix(2);
    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    std::string* field = name == "keys"    ? &k.file
                         : name == "plan"  ? &k.plan
                         : name == "label" ? &k.label
                                           : nullptr;
    if (field == nullptr) return std::unexpected(Error("未知选项 --" + std::string(name)));
    if (eq != std::string_view::npos) {
      *field = std::string(arg.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      *field = args[++i];
    } else {
      return std::unexpected(Error("选项 --" + std::string(name) + " 缺少取值"));
    }
  }
  if (k.file.empty()) return std::unexpected(Error("需要用 --keys 指定密钥文件"));
  const std::size_t wanted = k.command == "revoke" ? 1 : k.command == "plan" ? 2 : 0;
  if (k.command != "new" && k.command != "list" && wanted == 0) {
    return std::unexpected(
        Error(k.command.empty() ? "缺少子命令" : "未知子命令 " + cli::quote(k.command)));
  }
  if (k.positional.size() != wanted) return std::unexpected(Error("参数个数不对"));
  if (k.command == "new" && k.label.empty()) return std::unexpected(Error("keys new 需要 --label"));
  return k;
}

// A 256-bit key from the operating system's random source, as 64 hex digits.
std::expected<std::string, Error> newKey() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(Error(std::string("无法取得随机数: ") + std::strerror(errno),
                                   std::error_code(errno, std::generic_category())));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string key;
  for (unsigned char b : bytes) cli::appendHexByte(key, b, cli::hexCase::lower);
  return key;
}

std::string today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm));
}

// The file's text, or "" when it does not exist yet (keys new makes it).
std::expected<std::string, Error> readText(const std::string& path, bool mayBeMissing) {
  auto text = cli::readFile(path, kMaxKeysFileBytes);
  if (!text && mayBeMissing && text.error().is(std::errc::no_such_file_or_directory)) return "";
  if (!text) return std::unexpected(Error::wrap("无法读取密钥文件: ", text.error()));
  return text;
}

// Writes `text` to a temporary file beside `path` with the owner, group and mode of the file it
// replaces (0600 for a new one), then renames it over `path`: readers see the old file or the
// new one, never a part.
Status replaceFile(const std::string& path, const std::string& text) {
  const auto fail = [&](std::string_view what) {
    const int e = errno;
    return std::unexpected(
        Error("无法写入密钥文件 " + path + "（" + std::string(what) + "）: " + std::strerror(e),
              std::error_code(e, std::generic_category())));
  };
  struct stat old {};
  const bool existed = stat(path.c_str(), &old) == 0;
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) return fail("创建临时文件");
  const auto abandon = [&](std::string_view what) {
    auto e = fail(what);
    close(fd);
    unlink(temp.c_str());
    return e;
  };
  if (fchmod(fd, existed ? (old.st_mode & 07777) : 0600) != 0) return abandon("设置权限");
  if (existed && (old.st_uid != geteuid() || old.st_gid != getegid()) &&
      fchown(fd, old.st_uid, old.st_gid) != 0) {
    return abandon("保留属主");
  }
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("写入");
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0) return abandon("写入");
  if (close(fd) != 0) {
    auto e = fail("写入");
    unlink(temp.c_str());
    return e;
  }
  if (rename(temp.c_str(), path.c_str()) != 0) {
    auto e = fail("改名");
    unlink(temp.c_str());
    return e;
  }
  return {};
}

// An exclusive lock on the keys file, held from reading it to renaming its new text into place,
// so that commands run at the same moment take turns instead of one losing another's change. The
// lock is on the file itself, which leaves nothing behind: a waiter that gets it after the holder
// renamed a new file into place finds its descriptor no longer names the file at the path and
// locks the new one. keys new on a missing file makes it empty to have something to lock, and
// takes it away again when it adds nothing.
class keysFileLock {
 public:
  keysFileLock() = default;
  keysFileLock(const keysFileLock&) = delete;
  keysFileLock& operator=(const keysFileLock&) = delete;
  ~keysFileLock() {
    if (fd_ < 0) return;
    struct stat held {
    }, now{};
    if (created_ && fstat(fd_, &held) == 0 && stat(path_.c_str(), &now) == 0 &&
        held.st_ino == now.st_ino && held.st_dev == now.st_dev && now.st_size == 0) {
      unlink(path_.c_str());
    }
    close(fd_);
  }

  Status take(const std::string& path, bool mayCreate) {
    path_ = path;
    // A command holds the lock for milliseconds; one that waits this long is waiting on a holder
    // that is stopped or hung, and says so rather than hanging too.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < giveUp) {
      created_ = false;
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && mayCreate) {
        fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        created_ = fd >= 0;
      }
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) {
        const std::error_code ec(errno, std::generic_category());
        return std::unexpected(
            Error::wrap("无法读取密钥文件: ", Error("open " + path + ": " + ec.message(), ec)));
      }
      while (flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < giveUp) {
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      struct stat held {
      }, now{};
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
          stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino && held.st_dev == now.st_dev) {
        fd_ = fd;
        return {};
      }
      close(fd);
    }
    return std::unexpected(Error("密钥文件 " + path + " 被另一个 keys 命令占用，10 秒后仍未释放"));
  }

  // Whether take() made the file, which was not there.
  bool madeTheFile() const { return created_; }
  // The change is in place: the file made empty for the lock, if any, has been replaced.
  void keep() { created_ = false; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
};

// The text split at line feeds, each line without its own.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A key line with its plan= field set to `plan` (taken out for the default plan); the rest of
// the line, a comment included, as it was.
std::string withPlan(std::string_view line, std::string_view plan) {
  std::size_t i = 0, firstEnd = std::string_view::npos;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] == '#') break;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (firstEnd == std::string_view::npos) {
      firstEnd = i;
    } else if (line.substr(start, 5) == "plan=") {
      std::string out(line);
      if (plan == kDefaultPlan) return out.erase(start - 1, i - start + 1);
      return out.replace(start, i - start, "plan=" + std::string(plan));
    }
  }
  std::string out(line);
  if (plan == kDefaultPlan) return out;
  return out.insert(firstEnd, " plan=" + std::string(plan));
}

// The line number of the key labelled `label`.
std::expected<std::size_t, Error> lineOfLabel(const keyring& keys, const std::string& label,
                                              const std::string& path) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys.entry(i).label == label) return keys.entry(i).line;
  }
  return std::unexpected(Error("密钥文件 " + path + " 中没有标签为 " + label + " 的密钥"));
}

Status checkPlan(const keyring& keys, const std::string& plan, const std::string& path) {
  if (plan == kDefaultPlan || keys.planNamed(plan)) return {};
  return std::unexpected(Error("密钥文件 " + path + " 中没有套餐 " + cli::quote(plan) +
                               "（先加一行 plan " + plan + " daily=… rate=…）"));
}

std::string listing(const keyring& keys) {
  std::string out = "标签\t套餐\t摘要\t添加于\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const keyEntry& e = keys.entry(i);
    out += e.name + "\t" + keys.plan(e.plan).name + "\t" + digestText(e.digest).substr(0, 19) +
           "…\t" + (e.added.empty() ? "-" : e.added) + "\n";
  }
  return out;
}

// One key's line of the usage report.
struct usageRow {
  std::string Key, Plan;
  std::int64_t Used = 0, Remaining = 0, DailyLimit = 0, MinuteUsed = 0, RateLimit = 0;
  std::string ResetAt;
};

std::span<const cli::jsonField> usageRowFields() {
  static constexpr cli::jsonField fields[] = {
      cli::bindField<&usageRow::Key>("key"),
      cli::bindField<&usageRow::Plan>("plan"),
      cli::bindField<&usageRow::Used>("used"),
      cli::bindField<&usageRow::Remaining>("remaining"),
      cli::bindField<&usageRow::DailyLimit>("daily_limit"),
      cli::bindField<&usageRow::MinuteUsed>("minute_used"),
      cli::bindField<&usageRow::RateLimit>("rate_limit"),
      cli::bindField<&usageRow::ResetAt>("reset_at"),
  };
  return fields;
}

std::string usageText(const std::vector<usageRow>& rows, bool json) {
  std::string out;
  if (json) {
    out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      out += (i ? "," : "") + cli::writeRecord(rows[i], usageRowFields(), {.indent = false});
    }
    return out + "]\n";
  }
  const auto limit = [](std::int64_t n) { return n > 0 ? std::to_string(n) : "不限"; };
  out = "密钥\t套餐\t今日已用\t剩余\t每日额度\t本分钟请求\t每分钟上限\t重置于\n";
  for (const auto& r : rows) {
    out += r.Key + "\t" + r.Plan + "\t" + std::to_string(r.Used) + "\t" +
           (r.DailyLimit > 0 ? std::to_string(r.Remaining) : "不限") + "\t" + limit(r.DailyLimit) +
           "\t" + std::to_string(r.MinuteUsed) + "\t" + limit(r.RateLimit) + "\t" + r.ResetAt +
           "\n";
  }
  return out;
}

}  // namespace

int runUsageCommand(const std::vector<std::string>& args, const cli::writer& out,
                    const cli::writer& err, const cli::getenvFunc& getenv) {
  const auto complain = [&](const Error& e, int status) {
    (void)err("orvale-server usage: " + e.text() + "\n");
    return status;
  };
  // The service's own options, so that the report reads the store, the keys and the day as the
  // service does; and --json.
  std::vector<std::string> rest;
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      rest.push_back(a);
    }
  }
  auto options = parseOptions(rest);
  if (!options) return complain(options.error(), 2);
  if (options->state == "memory") {
    return complain(Error("--state memory 的用量只在服务进程之内，无从读取"), 2);
  }
  auto keys = loadKeys(*options, getenv);
  if (!keys) return complain(keys.error(), 2);
  // A report reads: opening a file that is not there would make a new, empty store (owned by
  // whoever ran this, its day's zone theirs) and report nothing used.
  if (const std::string_view where = options->state; where.starts_with("sqlite:")) {
    std::error_code ec;
    if (!std::filesystem::exists(where.substr(7), ec)) {
      return complain(
          Error("状态库 " + std::string(where.substr(7)) + " 不存在（服务还没用过它？）"), 1);
    }
  }
  auto store = openQuotaStore(options->state, getenv, 1,
                              {options->dayZone, !options->dayZone.empty()}, storeAccess::readOnly);
  if (!store) return complain(store.error(), 1);
  const keyring& k = keys->keys;
  std::vector<usageRow> rows;
  for (std::size_t i = 0; i < k.size(); ++i) {
    // A peek counts nothing: neither the day nor the minute.
    const auto q = (*store)->check({.key = k.id(i),
                                    .peek = true,
                                    .now = wallClock::now(),
                                    .deadline = steadyClock::now() + std::chrono::seconds(5),
                                    .limits = k.limitsOf(i)});
    if (!q) return complain(Error("读取用量失败: " + q.error().detail), 1);
    rows.push_back({k.entry(i).name, k.plan(k.entry(i).plan).name, q->Used, q->Remaining,
                    q->DailyLimit, q->minuteUsed, q->RateLimit, q->ResetAt});
  }
  (void)out(usageText(rows, json));
  return 0;
}

int runKeysCommand(const std::vector<std::string>& args, const cli::writer& out,
                   const cli::writer& err) {
  const auto complain = [&](const Error& e, int status) {
    (void)err("orvale-server keys: " + e.text() + "\n");
    if (status == 2) (void)err(kUsage);
    return status;
  };
  auto a = parseKeysArgs(args);
  if (!a) return complain(a.error(), 2);
  // A listing reads one whole file or another, as the service does, and needs no turn.
  keysFileLock lock;
  if (a->command != "list") {
    if (auto held = lock.take(a->file, a->command == "new"); !held) {
      return complain(held.error(), 1);
    }
  }
  auto text = readText(a->file, a->command == "new");
  if (!text) return complain(text.error(), 1);
  auto file = parseKeysFile(*text, a->file, {});
  if (!file) return complain(file.error(), 1);
  const keyring& keys = file->keys;
  if (a->command == "list") {
    (void)out(listing(keys));
    return 0;
  }
  std::vector<std::string> lines;
  for (auto l : linesOf(*text)) lines.emplace_back(l);
  std::string done;
  std::string key;
  if (a->command == "new") {
    const std::string plan = a->plan.empty() ? std::string(kDefaultPlan) : a->plan;
    if (!validKeyName(a->label)) {
      return complain(
          Error("标签 " + cli::quote(a->label) + " 无效（1 到 64 个字母、数字或 -_.@）"), 2);
    }
    if (lineOfLabel(keys, a->label, a->file)) {
      return complain(Error("标签 " + a->label + " 已有密钥"), 2);
    }
    if (auto p = checkPlan(keys, plan, a->file); !p) return complain(p.error(), 2);
    auto made = newKey();
    if (!made) return complain(made.error(), 1);
    key = std::move(*made);
    lines.push_back(digestText(digestOf(key)) + (plan == kDefaultPlan ? "" : " plan=" + plan) +
                    " label=" + a->label + " added=" + today());
    done = "已为 " + a->label + " 添加密钥（套餐 " + plan + "）。密钥只显示这一次，请妥善保存。\n";
  } else {
    const std::string& label = a->positional[0];
    auto line = lineOfLabel(keys, label, a->file);
    if (!line) return complain(line.error(), 2);
    if (a->command == "revoke") {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*line - 1));
      done = "已吊销 " + label + " 的密钥。\n";
    } else {
      const std::string& plan = a->positional[1];
      if (auto p = checkPlan(keys, plan, a->file); !p) return complain(p.error(), 2);
      std::string& l = lines[*line - 1];
      const bool cr = l.ends_with('\r');
      if (cr) l.pop_back();
      l = withPlan(l, plan) + (cr ? "\r" : "");
      done = label + " 的套餐已改为 " + plan + "，已用额度保留。\n";
    }
  }
  if (auto written = replaceFile(a->file, joined(lines)); !written) {
    return complain(written.error(), 1);
  }
  if (!key.empty()) {
    if (auto shown = out(key + "\n"); !shown) {
      // A key that nobody saw is of use to nobody but whoever may yet come upon it: it is taken
      // out of the file again.
      const Status undone = !lock.madeTheFile() ? replaceFile(a->file, *text)
                            : ::unlink(a->file.c_str()) == 0
                                ? Status{}
                                : std::unexpected(Error(std::strerror(errno)));
      return complain(Error("无法输出新密钥（" + shown.error().text() + "），" +
                            (undone ? "未添加" : "但它已在密钥文件中：请吊销 " + a->label)),
                      1);
    }
  }
  lock.keep();
  (void)err(done);
  return 0;
}

}  // namespace orvale::server
