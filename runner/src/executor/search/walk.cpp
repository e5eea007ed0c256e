/*
 * Walks a directory tree depth first and hands out one entry that is not a directory per advance()
 * call, descending into directories instead of returning them. A stack of frames holds the
 * directories being read, root first. One shared `path_` is cut back to each frame's `path_len`,
 * so an entry's name and path views hold only until the next call. Past `max_open` open
 * directories, the shallowest open frame reads its remaining names into memory and closes, and its
 * entries are then reached from `base_` by their path. A root that is a file yields only itself.
 */
#include "search/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "exec/confine.hpp"

namespace morva_runner::executor::search {
namespace {

// Directories kept open at once; deeper levels read their remaining
// entries into memory so a deep tree cannot exhaust descriptors.
constexpr std::size_t max_open = 32;

// Turns a stat mode into the dirent type constants, so looked-up types compare with readdir's
// `d_type`.
unsigned char type_of(mode_t m) {
  if (S_ISDIR(m)) return DT_DIR;
  if (S_ISREG(m)) return DT_REG;
  if (S_ISLNK(m)) return DT_LNK;
  if (S_ISFIFO(m)) return DT_FIFO;
  if (S_ISSOCK(m)) return DT_SOCK;
  if (S_ISCHR(m)) return DT_CHR;
  if (S_ISBLK(m)) return DT_BLK;
  return DT_UNKNOWN;
}

// The entry's own type; a path of several steps is followed through
// descriptors, never through a link.
unsigned char type_at(int dir_fd, const char* at_name, bool bare_name) {
  struct stat st;
  // With a bare name, `dir_fd` is the entry's own directory, so one fstatat that does not follow a
  // link is enough.
  if (bare_name) {
    if (::fstatat(dir_fd, at_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return type_of(st.st_mode);
    return DT_UNKNOWN;
  }
  // O_NOFOLLOW makes a final link report itself as a link, not as its target.
  runtime::UniqueFd fd(detail::open_beneath(dir_fd, at_name, O_PATH | O_NOFOLLOW));
  if (fd && ::fstat(fd.get(), &st) == 0) return type_of(st.st_mode);
  return DT_UNKNOWN;
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

// A directory being read, either through its stream or, once buffered, from `rest`, with `next` as
// the cursor.
struct Walker::Frame {
  std::unique_ptr<DIR, DirCloser> dir;  // null once buffered
  std::vector<std::pair<std::string, unsigned char>> rest;
  std::size_t next = 0;
  std::size_t path_len = 0;  // path_ length with this directory's "/" appended
};

Walker::Walker(int base, std::string root, runtime::UniqueFd root_fd)
    : base_(base), root_(std::move(root)), root_fd_(std::move(root_fd)) {}
Walker::~Walker() = default;

// Runs once, before the first read. It returns true only when the root is not a directory and
// `out` holds it, and false after pushing the root frame or when the root cannot be used.
bool Walker::start(WalkEntry& out) {
  started_ = true;
  struct stat st;
  if (!root_fd_ || ::fstat(root_fd_.get(), &st) != 0) return false;
  path_ = root_;
  if (!S_ISDIR(st.st_mode)) {
    // A root that is a file is its own only entry.
    std::string_view r(root_);
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    // For "a/b/" the name is "b": trailing slashes go first, though a lone "/" is kept.
    const auto slash = r.rfind('/');
    out = WalkEntry{base_,
                    root_.c_str(),
                    slash == r.npos ? r : r.substr(slash + 1),
                    std::string_view{},
                    type_of(st.st_mode),
                    root_};
    return true;
  }
  if (path_.empty() || path_.back() != '/') path_.push_back('/');
  // Relative paths in entries begin after this point, below the root.
  base_len_ = path_.size();
  DIR* d = ::fdopendir(root_fd_.get());
  if (!d) return false;
  (void)root_fd_.release();
  Frame f;
  f.dir.reset(d);
  f.path_len = path_.size();
  frames_.push_back(std::move(f));
  ++open_frames_;
  return false;
}

// Frames are ordered root first, so the shallowest open directory is drained and closed, which
// frees one descriptor.
void Walker::buffer_oldest() {
  for (auto& f : frames_) {
    if (!f.dir) continue;
    while (const dirent* e = ::readdir(f.dir.get())) f.rest.emplace_back(e->d_name, e->d_type);
    f.dir.reset();
    --open_frames_;
    return;
  }
}

void Walker::push_dir(int parent_fd, const char* at_name) {
  // `at_name` lives in the parent's readdir buffer: open before buffering.
  const int fd = detail::open_beneath(parent_fd, at_name, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  // A directory that cannot be opened is skipped together with everything under it.
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  if (open_frames_ >= max_open) buffer_oldest();
  // `path_` already ends with the directory's name, so `path_len` covers "dir/".
  path_.push_back('/');
  Frame f;
  f.dir.reset(d);
  f.path_len = path_.size();
  frames_.push_back(std::move(f));
  ++open_frames_;
}

bool Walker::advance(WalkEntry& out) {
  if (!started_) {
    if (start(out)) return true;
  }
  while (!frames_.empty()) {
    auto& f = frames_.back();
    // Cuts off the previous entry's name, so `path_` ends at this directory's "/".
    path_.resize(f.path_len);
    const char* name;
    unsigned char type;
    if (f.dir) {
      const dirent* e = ::readdir(f.dir.get());
      if (!e) {
        if (f.dir) --open_frames_;
        frames_.pop_back();
        if (!frames_.empty()) path_.resize(frames_.back().path_len);
        continue;
      }
      name = e->d_name;
      type = e->d_type;
    } else {
      // A buffered frame is popped without a count change, since buffer_oldest already took it
      // off.
      if (f.next >= f.rest.size()) {
        frames_.pop_back();
        continue;
      }
      name = f.rest[f.next].first.c_str();
      type = f.rest[f.next].second;
      ++f.next;
    }
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    const std::size_t len = std::strlen(name);
    // A buffered directory is no longer open: its entries are reached from
    // the base along the link-free path.
    const int dir_fd = f.dir ? ::dirfd(f.dir.get()) : base_;
    const std::size_t before = path_.size();
    path_.append(name, len);
    // An open frame takes the bare name relative to its descriptor, and a buffered one takes all
    // of `path_` relative to `base_`.
    const char* at_name = f.dir ? name : path_.c_str();
    // With no type from readdir, it is looked up without following links, so a link to a directory
    // is returned as an entry.
    if (type == DT_UNKNOWN) type = type_at(dir_fd, at_name, f.dir != nullptr);
    // The pushed child is read next, before the rest of this directory.
    if (type == DT_DIR) {
      push_dir(dir_fd, at_name);
      continue;
    }
    entry_len_ = before;
    out = WalkEntry{dir_fd,
                    at_name,
                    std::string_view(path_).substr(before, len),
                    std::string_view(path_).substr(base_len_),
                    type,
                    path_};
    return true;
  }
  return false;
}

}  // namespace morva_runner::executor::search
