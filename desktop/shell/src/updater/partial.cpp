#include "partial.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <morva_shell/partial_updates.hpp>
#include <mutex>
#include <string_view>
#include <vector>

namespace morva_shell {
namespace {

constexpr std::string_view marker = ".update-";
constexpr std::size_t unique_chars = 6;  // mkostemp's XXXXXX

struct Held {
  std::mutex mutex;
  std::vector<std::string> paths;
};

Held& held() {
  static auto* h = new Held;  // used up to the very end of the exit path
  return *h;
}

std::string prefix_of(const std::filesystem::path& executable) {
  return "." + executable.filename().string() + std::string(marker);
}

}  // namespace

namespace updater::partial {

std::string name_template(const std::filesystem::path& executable) {
  return (executable.parent_path() / (prefix_of(executable) + std::string(unique_chars, 'X')))
      .string();
}

void hold(const std::filesystem::path& path, int fd) noexcept {
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  try {
    std::lock_guard lock(held().mutex);
    held().paths.push_back(path.string());
  } catch (...) {
    // Without the entry the file is only left to the next start's sweep.
  }
}

void release(const std::filesystem::path& path) noexcept {
  try {
    Held& h = held();
    std::lock_guard lock(h.mutex);
    std::erase(h.paths, path.string());
  } catch (...) {
    // Left listed, the exit path unlinks a name that is gone.
  }
}

}  // namespace updater::partial

void remove_partial_updates() noexcept {
  Held& h = held();
  std::lock_guard lock(h.mutex);
  for (const auto& path : h.paths) ::unlink(path.c_str());
  h.paths.clear();
}

void remove_stale_updates(const std::filesystem::path& executable) noexcept {
  const std::string prefix = prefix_of(executable);
  const auto dir = executable.parent_path();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return;
  const int dir_fd = ::dirfd(d);
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() != prefix.size() + unique_chars) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Ours only, and only where no live download holds it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace morva_shell
