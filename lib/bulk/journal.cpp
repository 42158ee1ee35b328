#include "bulk/journal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/platform.h"

namespace orvale::cli::bulk {
namespace {

constexpr std::string_view kHeader = "orvale-bulk journal 1";

std::filesystem::path pathOf(const std::string& name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// A file as the record knows it: its size and modification time. A file rewritten since has
// another time, even at the same size.
struct identity {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const identity&) const = default;
};

std::optional<identity> identityOf(const std::string& name) {
  std::error_code ec;
  const auto p = pathOf(name);
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return std::nullopt;
  const auto time = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return identity{size, static_cast<std::int64_t>(time.time_since_epoch().count())};
}

std::string identityText(const identity& id) {
  return std::to_string(id.size) + " " + std::to_string(id.mtime);
}

template <typename T>
bool number(std::string_view& rest, T& out) {
  const std::size_t space = std::min(rest.find(' '), rest.size());
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + space, out);
  if (ec != std::errc() || end != rest.data() + space) return false;
  rest.remove_prefix(std::min(space + 1, rest.size()));
  return true;
}

// What a record file says.
struct recordText {
  std::vector<std::pair<identity, std::string>> inputs;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::optional<identity> finished;
  std::vector<std::string> temps;  // the --remaining text being written, as it was named
};

// A write announced and not yet confirmed: the ranges in it, and where it was to end.
struct announced {
  std::uint64_t device = 0, inode = 0, end = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// Whether standard output, as it is now, holds all of an announced write: the same file, at
// least as long as the write made it.
bool landed(const announced& a, const std::optional<outputFileState>& output) {
  return output && output->device == a.device && output->inode == a.inode && output->size >= a.end;
}

std::expected<recordText, Error> parse(const std::string& text, const std::string& path,
                                       const std::optional<outputFileState>& output) {
  recordText out;
  std::optional<announced> pending;
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    // A line without its line feed was cut short by the end of the process that wrote it.
    if (nl == std::string_view::npos) break;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    bool ok = true;
    if (first) {
      ok = line == kHeader;
      first = false;
    } else if (line.starts_with("input ")) {
      line.remove_prefix(6);
      identity id;
      ok = number(line, id.size) && number(line, id.mtime);
      out.inputs.emplace_back(id, std::string(line));
    } else if (line.starts_with("wrote ")) {
      line.remove_prefix(6);
      std::uint64_t from = 0, to = 0;
      ok = number(line, from) && number(line, to) && line.empty() && from <= to;
      (pending ? pending->ranges : out.ranges).emplace_back(from, to);
    } else if (line.starts_with("intent ")) {
      line.remove_prefix(7);
      announced a;
      std::uint64_t before = 0, bytes = 0;
      ok = !pending && number(line, a.device) && number(line, a.inode) && number(line, before) &&
           number(line, bytes) && line.empty();
      a.end = before + bytes;
      pending = std::move(a);
    } else if (line == "done" || line == "undone") {
      ok = pending.has_value();
      if (ok && line == "done") {
        out.ranges.insert(out.ranges.end(), pending->ranges.begin(), pending->ranges.end());
      }
      pending.reset();
    } else if (line.starts_with("temp ")) {
      line.remove_prefix(5);
      out.temps.emplace_back(line);
    } else if (line.starts_with("finished ")) {
      line.remove_prefix(9);
      identity id;
      ok = number(line, id.size) && number(line, id.mtime) && line.empty();
      out.finished = id;
    } else {
      ok = false;
    }
    if (!ok) return fail(path + " 不是 orvale-bulk 的记录，或已损坏");
  }
  if (first) return fail(path + " 不是 orvale-bulk 的记录，或已损坏");
  // The process ended between a write and its confirmation: the output says which it was.
  if (pending && landed(*pending, output)) {
    out.ranges.insert(out.ranges.end(), pending->ranges.begin(), pending->ranges.end());
  }
  return out;
}

std::unexpected<Error> writeError(const std::string& path) {
  const std::error_code code(errno, std::generic_category());
  return fail(Error("write " + path + ": " + code.message(), code));
}

}  // namespace

journal::~journal() {
  if (file_ != nullptr) std::fclose(file_);
}

journal::journal(journal&& other) noexcept { *this = std::move(other); }

journal& journal::operator=(journal&& other) noexcept {
  if (this == &other) return *this;
  if (file_ != nullptr) std::fclose(file_);
  path_ = std::move(other.path_);
  file_ = std::exchange(other.file_, nullptr);
  earlier_ = std::move(other.earlier_);
  cursor_ = other.cursor_;
  before_ = other.before_;
  pending_ = std::move(other.pending_);
  return *this;
}

std::string journal::pathFor(const std::string& remainingPath) {
  return remainingPath + ".journal";
}

std::expected<journal, Error> journal::open(const std::string& remainingPath,
                                            const std::vector<std::string>& inputs,
                                            const std::optional<outputFileState>& output) {
  journal j;
  j.path_ = pathFor(remainingPath);
  std::vector<std::pair<identity, std::string>> now;
  for (const std::string& name : inputs) {
    auto id = identityOf(name);
    if (!id) return fail("stat " + name + ": failed");
    now.emplace_back(*id, name);
  }
  std::error_code ec;
  if (std::filesystem::exists(pathOf(j.path_), ec)) {
    std::ifstream in(pathOf(j.path_), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    if (!in.good() && !in.eof()) return fail("read " + j.path_ + ": failed");
    auto record = parse(text, j.path_, output);
    if (!record) return fail(std::move(record.error()));
    // What the run killed was writing for --remaining is of no use now. Only a name of ours is
    // taken away (and a link at it, not what it points to).
    for (const std::string& temp : record->temps) {
      if (temp.starts_with(remainingPath + ".partial.")) std::filesystem::remove(pathOf(temp), ec);
    }
    const bool ended = record->finished && identityOf(remainingPath) == record->finished;
    if (!ended) {
      if (record->inputs != now) {
        return fail("上次未完成的运行留下的记录 " + j.path_ +
                    " 与这次的输入不符（文件不同或已改动）；它记着哪些结果已经输出过，"
                    "确认不再需要后删除它再运行");
      }
      std::sort(record->ranges.begin(), record->ranges.end());
      for (const auto& [from, to] : record->ranges) {
        if (from == to) continue;
        if (!j.earlier_.empty() && from <= j.earlier_.back().to) {
          j.earlier_.back().to = std::max(j.earlier_.back().to, to);
        } else {
          j.earlier_.push_back({from, to});
        }
      }
      for (const range& r : j.earlier_) j.before_ += r.to - r.from;
    }
  }
  // A fresh record holding what the earlier one said, put in place whole, so that a run ended
  // while writing it leaves the earlier one.
  auto made = createFileBeside(j.path_ + ".new");
  if (!made) return fail(std::move(made.error()));
  std::FILE* f = made->file;
  const std::string temp = std::move(made->name);
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [id, name] : now) text += "input " + identityText(id) + " " + name + "\n";
  for (const range& r : j.earlier_) {
    text += "wrote " + std::to_string(r.from) + " " + std::to_string(r.to) + "\n";
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && syncToDisk(f);
  if (std::fclose(f) != 0 || !written) {
    std::remove(temp.c_str());
    return writeError(temp);
  }
  std::filesystem::rename(pathOf(temp), pathOf(j.path_), ec);
  if (ec) {
    std::remove(temp.c_str());
    return fail(Error("rename " + temp + ": " + ec.message(), ec));
  }
  j.file_ = std::fopen(j.path_.c_str(), "ab");
  if (j.file_ == nullptr) return writeError(j.path_);
  return j;
}

bool journal::written(std::uint64_t seq) {
  while (cursor_ < earlier_.size() && earlier_[cursor_].to <= seq) ++cursor_;
  return cursor_ < earlier_.size() && earlier_[cursor_].from <= seq;
}

void journal::wrote(std::uint64_t from, std::uint64_t to) {
  if (file_ == nullptr || from >= to) return;
  pending_ += "wrote " + std::to_string(from) + " " + std::to_string(to) + "\n";
}

void journal::begin(const outputFileState& before, std::size_t bytes) {
  if (file_ == nullptr) return;
  pending_ += "intent " + std::to_string(before.device) + " " + std::to_string(before.inode) + " " +
              std::to_string(before.size) + " " + std::to_string(bytes) + "\n";
}

void journal::end() {
  if (file_ != nullptr) pending_ += "done\n";
}

void journal::undo() {
  if (file_ != nullptr) pending_ += "undone\n";
}

Status journal::sync() {
  if (file_ == nullptr || pending_.empty()) return {};
  const bool ok = std::fwrite(pending_.data(), 1, pending_.size(), file_) == pending_.size() &&
                  std::fflush(file_) == 0;
  pending_.clear();
  if (!ok) return writeError(path_);
  return {};
}

Status journal::notePartial(const std::string& remainingTemp) {
  if (file_ == nullptr) return {};
  pending_ += "temp " + remainingTemp + "\n";
  return sync();
}

Status journal::finish(const std::string& remainingTemp) {
  if (file_ == nullptr) return {};
  auto id = identityOf(remainingTemp);
  if (!id) return fail("stat " + remainingTemp + ": failed");
  pending_ += "finished " + identityText(*id) + "\n";
  return sync();
}

void journal::remove() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  std::filesystem::remove(pathOf(path_), ec);
}

}  // namespace orvale::cli::bulk
