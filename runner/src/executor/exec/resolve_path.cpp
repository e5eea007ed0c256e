#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "exec/confine.hpp"
#include "exec/path_text.hpp"
#include "morva_runner/executor/executor.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor {
namespace detail {

std::optional<std::string> canonical(const std::string& path) {
  const auto c = c_path(path);
  if (!c) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(*c, nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

std::optional<std::string> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  auto parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

namespace {

// Following a chain of dangling links is bounded like the kernel bounds it.
constexpr int max_link_depth = 40;
// A normalised form settles in two or three passes; more means the tree
// keeps changing under us.
constexpr int max_passes = 8;

bool exists(const std::string& p) {
  struct stat st;
  const auto c = c_path(p);
  return c && ::stat(*c, &st) == 0;
}

std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto c = p.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

std::string_view last_component(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Components of `path` after those of `root`, or nullopt when `path` is not
// at or below `root` (a sibling merely sharing a prefix is not).
std::optional<std::vector<std::string_view>> below(std::string_view path, std::string_view root) {
  auto p = components(path);
  const auto r = components(root);
  if (p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(r.size()));
  return p;
}

bool is_within(std::string_view path, std::string_view root) {
  return below(path, root).has_value();
}

std::optional<std::string> read_link(const std::string& p) {
  const auto c = c_path(p);
  if (!c) return std::nullopt;
  std::string buf(256, '\0');
  for (;;) {
    const auto n = ::readlink(*c, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

enum class Case { exists, parent_exists, normalised };

struct Step {
  std::string form;  // link-free at the time it was made (but for case c's tail)
  Case kind = Case::exists;
  bool outside = false;   // a dangling link's target already failed
  bool via_link = false;  // `form` is a dangling link's target
};

Step settle(Step s, std::string_view root, int depth);

Step step(const std::string& candidate, std::string_view root, int depth) {
  // a. The candidate exists.
  if (exists(candidate)) {
    if (auto c = canonical(candidate)) return {std::move(*c)};
  }
  // b. Its parent exists.
  const auto name = last_component(candidate);
  const auto parent = parent_of(candidate);
  if (parent && name != "." && name != ".." && exists(*parent)) {
    if (auto cp = canonical(*parent)) {
      Step r{join_path(*cp, name), Case::parent_exists};
      struct stat st;
      const auto c = c_path(candidate);
      if (c && ::lstat(*c, &st) == 0 && S_ISLNK(st.st_mode)) {
        // A dangling link: where a write through it would land must be
        // inside too, and that is where the operation goes.
        auto target = read_link(candidate);
        if (!target || depth >= max_link_depth || !is_within(r.form, root)) {
          r.outside = true;
          return r;
        }
        if (target->empty() || target->front() != '/') *target = join_path(*cp, *target);
        auto t = settle(step(*target, root, depth + 1), root, depth + 1);
        if (t.outside || !is_within(t.form, root)) r.outside = true;
        r.form = std::move(t.form);
        r.via_link = true;
      }
      return r;
    }
  }
  // c. Normalise below the longest existing leading part.
  const auto parts = components(candidate);
  std::size_t k = parts.size();
  std::string base;
  for (; k > 0; --k) {
    std::string prefix;
    for (std::size_t i = 0; i < k; ++i) prefix.append("/").append(parts[i]);
    if (exists(prefix)) {
      if (auto c = canonical(prefix)) {
        base = std::move(*c);
        break;
      }
    }
  }
  std::vector<std::string_view> out = components(base);
  for (std::size_t i = k; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(parts[i]);
    }
  }
  std::string form;
  for (auto c : out) form.append("/").append(c);
  if (form.empty()) form = "/";
  return {std::move(form), Case::normalised};
}

// Case c leaves names after the ".." as text: one of them may be a link
// (or sit below a file), so the form is resolved again until it is stable.
Step settle(Step s, std::string_view root, int depth) {
  for (int pass = 0; s.kind == Case::normalised && !s.outside; ++pass) {
    if (pass == max_passes) {
      s.outside = true;
      break;
    }
    auto next = step(s.form, root, depth);
    if (next.kind == Case::normalised && next.form == s.form) break;
    s = std::move(next);
  }
  return s;
}

std::string outside_text(std::string_view path) {
  return fmt::format("path {} is outside the working directory", util::quote_literal(path));
}

// The request path below the root as it stands, when that can be opened
// directly: no "..", and relative or spelled from the canonical root.
std::optional<std::string> direct_rel(const Root& root, std::string_view path) {
  if (!root.fd || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') {
    auto b = below(path, root.canonical);
    if (!b) return std::nullopt;
    parts = std::move(*b);
  } else {
    parts = components(path);
  }
  std::string rel;
  for (auto c : parts) {
    if (c == "..") return std::nullopt;
    if (!rel.empty()) rel.push_back('/');
    rel.append(c);
  }
  if (rel.empty()) return std::string(".");
  if (path.back() == '/') rel.push_back('/');
  return rel;
}

}  // namespace

Root::Root(std::string dir) : work_dir(std::move(dir)) {
  if (auto c = detail::canonical(work_dir)) {
    canonical = std::move(*c);
    fd.reset(::open(canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    canonical = work_dir;
  }
}

int Root::base() const noexcept {
  return fd ? fd.get() : AT_FDCWD;
}

std::expected<Resolved, std::string> resolve(const Root& root, std::string_view path) {
  std::string candidate;
  if (!path.empty() && path.front() == '/') {
    candidate = path;
  } else {
    candidate = root.work_dir;
    if (candidate.empty() || candidate.back() != '/') candidate.push_back('/');
    candidate.append(path);
  }
  auto s = step(candidate, root.canonical, 0);
  const bool normalised = s.kind == Case::normalised;
  s = settle(std::move(s), root.canonical, 0);
  auto rest = s.outside ? std::nullopt : below(s.form, root.canonical);
  if (!rest) return std::unexpected(outside_text(path));
  Resolved r;
  r.via_link = s.via_link;
  if (root.fd) {
    for (auto c : *rest) {
      if (!r.rel.empty()) r.rel.push_back('/');
      r.rel.append(c);
    }
    if (r.rel.empty()) r.rel = ".";
  } else {
    r.rel = s.form;
  }
  if (!path.empty() && path.back() == '/' && r.rel != "." && r.rel != "/") r.rel.push_back('/');
  r.answer = normalised ? std::move(s.form) : std::move(candidate);
  return r;
}

int open_beneath(int base, const char* rel, int flags, mode_t mode) noexcept {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS | (base == AT_FDCWD ? 0 : RESOLVE_BENEATH);
  long r;
  do {
    r = ::syscall(SYS_openat2, base, rel, &how, sizeof how);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

std::string OpenError::text(std::string_view step) const {
  if (!outside.empty()) return outside;
  if (step.empty()) return util::os_error(err);
  return fmt::format("{}: {}", step, util::os_error(err));
}

std::expected<runtime::UniqueFd, OpenError> open_confined(const Root& root, std::string_view path,
                                                          int flags, mode_t mode, Resolved* where) {
  if (auto rel = direct_rel(root, path)) {
    const int fd = open_beneath(root.base(), rel->c_str(), flags, mode);
    const int err = errno;
    // A link on the way (or at the end) needs the rules; anything else is
    // the answer for this path.
    if (fd >= 0 || (err != ELOOP && err != EXDEV)) {
      if (where) *where = Resolved{std::string(path), std::move(*rel), false};
      if (fd < 0) return std::unexpected(OpenError{{}, err});
      return runtime::UniqueFd(fd);
    }
  }
  auto r = resolve(root, path);
  if (!r) return std::unexpected(OpenError{std::move(r.error()), 0});
  int fd = -1;
  int err = EINVAL;  // a NUL would cut the path short
  if (r->rel.find('\0') == std::string::npos) {
    fd = open_beneath(root.base(), r->rel.c_str(), flags, mode);
    err = errno;
  }
  if (where) *where = std::move(*r);
  if (fd < 0) return std::unexpected(OpenError{{}, err});
  return runtime::UniqueFd(fd);
}

}  // namespace detail

namespace exec {

Executor::Executor(std::filesystem::path work_dir)
    : work_dir_(std::move(work_dir)), root_(std::make_shared<detail::Root>(work_dir_.native())) {}

std::expected<std::filesystem::path, std::string> Executor::resolve_path(
    std::string_view path) const {
  auto r = detail::resolve(*root_, path);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::filesystem::path(std::move(r->answer));
}

}  // namespace exec
}  // namespace morva_runner::executor
