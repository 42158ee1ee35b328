#include "server/watcher.h"

#include <sys/stat.h>

namespace orvale::server {

fileWatcher::look fileWatcher::lookAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto nanos = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return {.exists = true,
          .device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .modified = nanos(st.st_mtim),
          .changed = nanos(st.st_ctim)};
}

void fileWatcher::watch(std::vector<std::string> paths, reloadFunc reload) {
  watchedSet s;
  s.paths = std::move(paths);
  s.reload = std::move(reload);
  for (const auto& p : s.paths) s.acted.push_back(lookAt(p));
  sets_.push_back(std::move(s));
}

void fileWatcher::rebase() {
  for (auto& s : sets_) {
    for (std::size_t i = 0; i < s.paths.size(); ++i) s.acted[i] = lookAt(s.paths[i]);
    s.pending.clear();
  }
}

void fileWatcher::poll() {
  for (auto& s : sets_) {
    std::vector<look> now;
    now.reserve(s.paths.size());
    for (const auto& p : s.paths) now.push_back(lookAt(p));
    if (now == s.acted) {
      s.pending.clear();
      continue;
    }
    if (now != s.pending) {
      s.pending = std::move(now);
      continue;
    }
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < now.size(); ++i) {
      if (now[i] != s.acted[i]) changed.push_back(s.paths[i]);
    }
    s.acted = std::move(now);
    s.pending.clear();
    s.reload(changed);
  }
}

}  // namespace orvale::server
