// The depth-first walk below a search root (internal). Entries come in the
// order readdir gives them; the root is followed if it is a link, links
// below it are not; unreadable parts are skipped. Only entries that are not
// directories are visited.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morva_runner::executor::search {

struct WalkEntry {
  int dir_fd;             // where `at_name` is relative to (AT_FDCWD: a full path)
  const char* at_name;    // NUL-terminated
  std::string_view name;  // the file name
  std::string_view rel;   // the path below the root; empty for the root itself
  unsigned char type;     // DT_* of the entry itself (DT_UNKNOWN if that failed)
};

enum class WalkControl { next, stop };

class Walker {
 public:
  explicit Walker(std::string root);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // Calls visit(const WalkEntry&) -> WalkControl for each entry.
  template <class Visit>
  void run(Visit&& visit);

 private:
  struct Frame;
  // The next non-directory entry, descending as needed; false at the end.
  bool advance(WalkEntry& out);
  bool start(WalkEntry& out);
  void push_dir(int parent_fd, const char* at_name);
  void buffer_oldest();

  std::string root_;
  std::string path_;  // root_ + "/" + the current relative path
  std::size_t base_len_ = 0;
  std::size_t entry_len_ = 0;  // path_ length before the yielded entry's name
  std::vector<Frame> frames_;
  std::size_t open_frames_ = 0;
  bool started_ = false;
};

template <class Visit>
void Walker::run(Visit&& visit) {
  WalkEntry e;
  while (advance(e)) {
    if (visit(e) == WalkControl::stop) return;
  }
}

}  // namespace morva_runner::executor::search
