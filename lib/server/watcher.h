// Notices files replaced under the running service, so that new data is taken up without a
// signal.
//
// The watcher looks: every call of poll() stats each watched path, nothing more. A stat poll
// rather than inotify: it follows the path as it stands (a renamed-over file, a symbolic link
// switched to another folder, a folder mounted anew), costs a few microseconds per file, needs
// no watch per folder and no limit of the kernel's, and a second or two of delay is nothing for
// data that changes monthly.
//
// A change is acted on once the file has looked the same on two polls in a row: a file being
// written in place (rather than renamed into place, as it should be) is not read halfway.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvale::server {

class fileWatcher {
 public:
  // Called with the watched paths that changed.
  using reloadFunc = std::function<void(const std::vector<std::string>& changed)>;

  // Watches `paths` as one set: `reload` is called once for any number of them changed together.
  // What the files are now is the starting point; a path that does not exist yet is watched
  // for its appearance.
  void watch(std::vector<std::string> paths, reloadFunc reload);

  // Stats every watched file once and calls the reloads due, in this thread.
  void poll();

  // Takes every file as it is now for seen, before a reload that reads them all anyway.
  void rebase();

  bool empty() const { return sets_.empty(); }

 private:
  // What a stat tells of a file: a file renamed over it has another inode, one written in place
  // another size or modification time.
  struct look {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;  // nanoseconds
    std::int64_t changed = 0;
    bool operator==(const look&) const = default;
  };
  struct watchedSet {
    std::vector<std::string> paths;
    std::vector<look> acted;    // what the last reload (or the start) saw
    std::vector<look> pending;  // a change seen once, acted on if the next poll sees it again
    reloadFunc reload;
  };
  static look lookAt(const std::string& path);

  std::vector<watchedSet> sets_;
};

}  // namespace orvale::server
