// The depth-first walk below a search root (internal). Entries come in the
// order readdir gives them; links below the root are not followed (every
// step is taken relative to an open directory with links refused);
// unreadable parts are skipped. Only entries that are not directories are
// visited.
#pragma once

#include <dirent.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva_runner/runtime/fd.hpp"

namespace morva_runner::executor::search {

struct WalkEntry {
  int dir_fd;             // where `at_name` is relative to, for open_beneath
  const char* at_name;    // NUL-terminated; a link-free path when not a bare name
  std::string_view name;  // the file name
  std::string_view rel;   // the path below the root; empty for the root itself
  unsigned char type;     // DT_* of the entry itself (DT_UNKNOWN if that failed)
  std::string_view path;  // link-free, below the walker's base: for open_beneath from it
};

enum class WalkControl { next, stop };

class Walker {
 public:
  // `root`: the link-free path of the root below `base` (an open directory,
  // or AT_FDCWD with an absolute path); `root_fd`: the root opened for
  // reading.
  Walker(int base, std::string root, runtime::UniqueFd root_fd);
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

  int base_;
  std::string root_;
  runtime::UniqueFd root_fd_;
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
