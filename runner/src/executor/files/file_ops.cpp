#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "exec/confine.hpp"
#include "exec/path_text.hpp"
#include "morva_runner/executor/executor.hpp"
#include "morva_runner/runtime/fd.hpp"
#include "morva_runner/util/base64.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::exec {
namespace {

using detail::open_beneath;
using detail::open_confined;
using runtime::UniqueFd;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Non-blocking, so a FIFO without a writer (or a device) never holds the
// call; on regular files the flag has no effect.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
constexpr int write_flags = O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY;

const std::string too_large = "file is too large to send (limit 64 MiB)";

// The whole content, at most `limit` bytes. A regular file is read up to its
// length at the time it was opened; anything else (a FIFO, a device) gives
// what it holds now, without waiting for more. Errors: the cause only.
std::expected<std::string, std::string> read_all(int fd, const struct stat& st, std::size_t limit) {
  if (S_ISDIR(st.st_mode)) return std::unexpected(util::os_error(EISDIR));
  const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
  if (sized && static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large);
  std::string out;
  std::size_t have = 0;
  out.resize(sized ? static_cast<std::size_t>(st.st_size) : 65536);
  for (;;) {
    if (have == out.size()) {
      if (sized) break;  // its length at open: saves the read that finds the end
      if (out.size() > limit) return std::unexpected(too_large);
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    const auto n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;  // a FIFO or device with nothing more now
      return std::unexpected(util::last_os_error());
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return std::unexpected(too_large);
  out.resize(have);
  return out;
}

// Length of the text as a JSON string's body.
std::size_t json_escaped_size(std::string_view s) noexcept {
  std::size_t n = s.size();
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t')
      n += 1;
    else if (c < 0x20)
      n += 5;  // \u00XX
  }
  return n;
}

// UTF-8 validity with ASCII runs skipped a word at a time: a character
// never spans an ASCII byte, so each run of other bytes is checked alone.
bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    if (!util::is_valid_utf8(s.substr(i, j - i))) return false;
    i = j;
  }
  return true;
}

// The directory that holds the last component of `rel`, reached through
// descriptors from the root with each missing directory made (0777 before
// the mask), and that component. Errors: errno as mkdir -p would give it,
// or 0 when `rel` has no parent to make.
std::expected<std::pair<UniqueFd, std::string>, int> open_parent(const detail::Root& root,
                                                                 std::string_view rel) {
  std::vector<std::string_view> parts;
  for (std::size_t i = 0; i < rel.size();) {
    auto j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) parts.push_back(rel.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() < 2) return std::unexpected(0);
  UniqueFd held;
  int at = root.base();
  if (!rel.empty() && rel.front() == '/') {
    held.reset(open_beneath(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
    if (!held) return std::unexpected(errno);
    at = held.get();
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    int fd = open_beneath(at, name.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
      fd = open_beneath(at, name.c_str(), O_PATH | O_DIRECTORY);
    }
    if (fd < 0) return std::unexpected(errno == ENOTDIR ? EEXIST : errno);
    held.reset(fd);
    at = fd;
  }
  return std::pair{std::move(held), std::string(parts.back())};
}

// Opens (creating or truncating) the file to write, making missing parents.
std::expected<UniqueFd, std::string> open_for_write(const detail::Root& root,
                                                    std::string_view path) {
  detail::Resolved where;
  auto opened = open_confined(root, path, write_flags, 0666, &where);
  if (opened) return std::move(*opened);
  const auto& e = opened.error();
  if (!e.outside.empty()) return std::unexpected(e.outside);
  // A missing parent: make the directories, then the file in the last.
  // Through a dangling link only the link's own directory counts.
  if ((e.err != ENOENT && e.err != ENOTDIR) || where.via_link)
    return std::unexpected(e.text("write file"));
  auto parent = open_parent(root, where.rel);
  if (!parent) {
    if (parent.error() == 0) return std::unexpected(e.text("write file"));
    return std::unexpected("create directory: " + util::os_error(parent.error()));
  }
  UniqueFd fd(open_beneath(parent->first.get(), parent->second.c_str(), write_flags, 0666));
  if (!fd) return std::unexpected("write file: " + util::last_os_error());
  return fd;
}

std::expected<void, std::string> write_all(UniqueFd fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("write file: " + util::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) return std::unexpected("write file: " + util::last_os_error());
  return {};
}

template <class T>
Staged<T> done(std::expected<T, std::string> r) {
  Staged<T> s;
  s.done.emplace(std::move(r));
  return s;
}

template <class T, class F>
Staged<T> later(F rest) {
  Staged<T> s;
  s.rest = std::move(rest);
  return s;
}

// Whether what `fd` names is a regular file of at most `cap` bytes.
bool small_regular(const struct stat& st, std::size_t cap) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= cap;
}

// Opens `path` for reading and reads it with `read(fd, stat)`: here when it
// is a small regular file (or a directory, which fails at once), later
// otherwise, with the descriptor held.
template <class F>
Staged<std::string> read_staged(const detail::Root& root, std::string_view path, std::size_t cap,
                                F read) {
  auto fd = open_confined(root, path, read_flags);
  if (!fd) return done<std::string>(std::unexpected(fd.error().text("read file")));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0)
    return done<std::string>(std::unexpected("read file: " + util::last_os_error()));
  if (small_regular(st, cap) || S_ISDIR(st.st_mode)) return done(read(fd->get(), st));
  return later<std::string>([read, fd = std::move(*fd), st] { return read(fd.get(), st); });
}

Staged<void> write_bytes_staged(const detail::Root& root, std::string_view path, std::string bytes,
                                std::size_t cap) {
  if (bytes.size() > cap) {
    return later<void>([&root, path = std::string(path), bytes = std::move(bytes)] {
      auto fd = open_for_write(root, path);
      if (!fd) return std::expected<void, std::string>(std::unexpected(std::move(fd.error())));
      return write_all(std::move(*fd), bytes);
    });
  }
  auto fd = open_for_write(root, path);
  if (!fd) return done<void>(std::unexpected(std::move(fd.error())));
  struct stat st;
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode))
    return done(write_all(std::move(*fd), bytes));
  // A FIFO or a device: its write may take long.
  return later<void>([fd = std::move(*fd), bytes = std::move(bytes)]() mutable {
    return write_all(std::move(fd), bytes);
  });
}

// Size of a FileInfoResult written as JSON, with the comma after it.
std::size_t listed_size(const protocol::FileInfoResult& info) {
  constexpr std::string_view frame = R"({"is_dir":false,"name":"","path":"","size":},)";
  return frame.size() + json_escaped_size(info.name) + json_escaped_size(info.path) + 20;
}

const std::string listing_too_large = "list directory: answer is too large to send (limit 64 MiB)";

// A listing under way: the directory, the entries so far and their size as
// JSON, which may not pass the room of one answer.
struct Listing {
  UniqueDir dir;
  std::string path;
  std::vector<protocol::FileInfoResult> out;
  std::size_t bytes = 0;

  // Takes up to `budget` more entries: true when the listing is complete.
  std::expected<bool, std::string> take(std::size_t budget) {
    const int dfd = ::dirfd(dir.get());
    for (std::size_t n = 0; n < budget; ++n) {
      const dirent* e = ::readdir(dir.get());
      if (!e) return true;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      protocol::FileInfoResult info;
      info.name = util::utf8_lossy(name);
      info.path = detail::join_path(path, info.name);
      struct stat st;
      const bool have_stat = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (have_stat) info.size = static_cast<std::uint64_t>(st.st_size);
      if (e->d_type != DT_UNKNOWN) {
        info.is_dir = e->d_type == DT_DIR;
      } else {
        info.is_dir = have_stat && S_ISDIR(st.st_mode);
      }
      bytes += listed_size(info);
      if (bytes > answer_room) return std::unexpected(listing_too_large);
      out.push_back(std::move(info));
    }
    return false;
  }

  std::expected<std::vector<protocol::FileInfoResult>, std::string> finish() {
    auto complete = take(SIZE_MAX);
    if (!complete) return std::unexpected(std::move(complete.error()));
    return std::move(out);
  }
};

}  // namespace

Staged<std::vector<protocol::FileInfoResult>> Executor::list_files_staged(std::string_view path,
                                                                          std::size_t cap) const {
  using Files = std::vector<protocol::FileInfoResult>;
  auto fd = open_confined(root(), path, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return done<Files>(std::unexpected(fd.error().text("list directory")));
  struct stat st;
  const bool small = ::fstat(fd->get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= cap;
  auto listing = std::make_unique<Listing>();
  listing->dir.reset(::fdopendir(fd->get()));
  if (!listing->dir)
    return done<Files>(std::unexpected("list directory: " + util::last_os_error()));
  (void)fd->release();
  listing->path = std::string(path);
  // A directory's own size need not follow its entries (a merged directory
  // of an overlay, say), so the entries taken here are bounded too.
  if (small) {
    auto complete = listing->take(cap / 256 + 1);
    if (!complete) return done<Files>(std::unexpected(std::move(complete.error())));
    if (*complete) return done<Files>(std::move(listing->out));
  }
  return later<Files>([listing = std::move(listing)] { return listing->finish(); });
}

std::expected<std::vector<protocol::FileInfoResult>, std::string> Executor::list_files(
    std::string_view path) const {
  return finish(list_files_staged(path, 0));
}

Staged<std::string> Executor::read_file_staged(std::string_view path, std::size_t cap) const {
  return read_staged(
      root(), path, cap,
      [](int f, const struct stat& s) -> std::expected<std::string, std::string> {
        // Escaping only grows the text, so the raw bytes face the same bound first.
        auto bytes = read_all(f, s, answer_room);
        if (!bytes) return std::unexpected("read file: " + bytes.error());
        if (!valid_utf8(*bytes))
          return std::unexpected("read file: stream did not contain valid UTF-8");
        if (bytes->size() > answer_room / 6 && json_escaped_size(*bytes) > answer_room)
          return std::unexpected("read file: " + too_large);
        return bytes;
      });
}

std::expected<std::string, std::string> Executor::read_file(std::string_view path) const {
  return finish(read_file_staged(path, 0));
}

Staged<std::string> Executor::read_file_bytes_staged(std::string_view path, std::size_t cap) const {
  return read_staged(root(), path, cap,
                     [](int f, const struct stat& s) -> std::expected<std::string, std::string> {
                       auto bytes = read_all(f, s, read_bytes_limit);
                       if (!bytes) return std::unexpected("read file: " + bytes.error());
                       return util::base64_encode(*bytes);
                     });
}

std::expected<std::string, std::string> Executor::read_file_bytes(std::string_view path) const {
  return finish(read_file_bytes_staged(path, 0));
}

Staged<void> Executor::write_file_staged(std::string_view path, std::string content,
                                         std::size_t cap) const {
  return write_bytes_staged(root(), path, std::move(content), cap);
}

std::expected<void, std::string> Executor::write_file(std::string_view path,
                                                      std::string_view content) const {
  return finish(write_file_staged(path, std::string(content), 0));
}

Staged<void> Executor::write_file_bytes_staged(std::string_view path, std::string data,
                                               std::size_t cap) const {
  // Base64 of at most `cap` bytes is decoded here; longer data elsewhere.
  if (data.size() / 4 * 3 > cap) {
    return later<void>([this, path = std::string(path), data = std::move(data)] {
      return write_file_bytes(path, data);
    });
  }
  auto bytes = util::base64_decode(data);
  if (!bytes) {
    // The path is tested first: an outside path is refused whatever the data.
    if (auto r = detail::resolve(root(), path); !r) return done<void>(std::unexpected(r.error()));
    return done<void>(std::unexpected("base64 decode: " + bytes.error()));
  }
  return write_bytes_staged(root(), path, std::move(*bytes), cap);
}

std::expected<void, std::string> Executor::write_file_bytes(std::string_view path,
                                                            std::string_view data) const {
  auto bytes = util::base64_decode(data);
  if (!bytes) {
    if (auto r = detail::resolve(root(), path); !r) return std::unexpected(std::move(r.error()));
    return std::unexpected("base64 decode: " + bytes.error());
  }
  return finish(write_bytes_staged(root(), path, std::move(*bytes), 0));
}

}  // namespace morva_runner::executor::exec
