#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "exec/path_text.hpp"
#include "morva_runner/executor/executor.hpp"
#include "morva_runner/runtime/fd.hpp"
#include "morva_runner/util/base64.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::exec {
namespace {

using detail::c_path;
using runtime::UniqueFd;

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

std::string nul_error() {
  return util::os_error(EINVAL);
}

std::expected<std::string, std::string> read_all(const std::string& path) {
  const auto c = c_path(path);
  if (!c) return std::unexpected(nul_error());
  UniqueFd fd(::open(*c, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(util::last_os_error());
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    const auto n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// mkdir -p: missing ancestors first; an existing directory is fine.
std::expected<void, std::string> create_dirs(const std::string& path) {
  if (path.empty()) return {};
  const auto c = c_path(path);
  if (!c) return std::unexpected(nul_error());
  if (::mkdir(*c, 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    if (auto parent = detail::parent_of(path)) {
      if (auto r = create_dirs(*parent); !r) return r;
    }
    if (::mkdir(*c, 0777) == 0) return {};
    err = errno;
  }
  struct stat st;
  if (::stat(*c, &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(util::os_error(err));
}

std::expected<void, std::string> write_bytes(const std::string& path, std::string_view bytes) {
  if (auto parent = detail::parent_of(path)) {
    if (auto r = create_dirs(*parent); !r) return std::unexpected("create directory: " + r.error());
  }
  const auto c = c_path(path);
  if (!c) return std::unexpected("write file: " + nul_error());
  UniqueFd fd(::open(*c, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected("write file: " + util::last_os_error());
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

}  // namespace

std::expected<std::vector<protocol::FileInfoResult>, std::string> Executor::list_files(
    std::string_view path) const {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto c = c_path(resolved->native());
  if (!c) return std::unexpected("list directory: " + nul_error());
  UniqueDir dir(::opendir(*c));
  if (!dir) return std::unexpected("list directory: " + util::last_os_error());
  const int dfd = ::dirfd(dir.get());
  std::vector<protocol::FileInfoResult> out;
  while (const dirent* e = ::readdir(dir.get())) {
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
    out.push_back(std::move(info));
  }
  return out;
}

std::expected<std::string, std::string> Executor::read_file(std::string_view path) const {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto bytes = read_all(resolved->native());
  if (!bytes) return std::unexpected("read file: " + bytes.error());
  if (!util::is_valid_utf8(*bytes))
    return std::unexpected("read file: stream did not contain valid UTF-8");
  return bytes;
}

std::expected<std::string, std::string> Executor::read_file_bytes(std::string_view path) const {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto bytes = read_all(resolved->native());
  if (!bytes) return std::unexpected("read file: " + bytes.error());
  return util::base64_encode(*bytes);
}

std::expected<void, std::string> Executor::write_file(std::string_view path,
                                                      std::string_view content) const {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return write_bytes(resolved->native(), content);
}

std::expected<void, std::string> Executor::write_file_bytes(std::string_view path,
                                                            std::string_view data) const {
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto bytes = util::base64_decode(data);
  if (!bytes) return std::unexpected("base64 decode: " + bytes.error());
  return write_bytes(resolved->native(), *bytes);
}

}  // namespace morva_runner::executor::exec
