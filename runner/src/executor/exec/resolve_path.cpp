#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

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

}  // namespace detail

namespace exec {
namespace {

using detail::c_path;

// Following a chain of dangling links is bounded like the kernel bounds it.
constexpr int max_link_depth = 40;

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

bool is_within(std::string_view path, std::string_view root) {
  const auto p = components(path);
  const auto r = components(root);
  if (p.size() < r.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

struct Resolved {
  std::string form;       // what containment is checked on
  bool use_form = false;  // case c: the normalised form is the answer
  bool outside = false;   // a dangling link's target already failed
};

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

Resolved resolve(const std::string& candidate, std::string_view root, int depth) {
  // a. The candidate exists.
  if (exists(candidate)) {
    if (auto c = detail::canonical(candidate)) return {std::move(*c)};
  }
  // b. Its parent exists.
  const auto name = last_component(candidate);
  const auto parent = detail::parent_of(candidate);
  if (parent && name != "." && name != ".." && exists(*parent)) {
    if (auto cp = detail::canonical(*parent)) {
      Resolved r{detail::join_path(*cp, name)};
      struct stat st;
      const auto c = c_path(candidate);
      if (c && ::lstat(*c, &st) == 0 && S_ISLNK(st.st_mode)) {
        // A dangling link: where a write through it would land must be inside too.
        auto target = read_link(candidate);
        if (!target || depth >= max_link_depth) return {r.form, false, true};
        if (target->empty() || target->front() != '/') *target = detail::join_path(*cp, *target);
        const auto t = resolve(*target, root, depth + 1);
        if (t.outside || !is_within(t.form, root)) r.outside = true;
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
      if (auto c = detail::canonical(prefix)) {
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
  return {std::move(form), true};
}

}  // namespace

Executor::Executor(std::filesystem::path work_dir) : work_dir_(std::move(work_dir)) {}

std::expected<std::filesystem::path, std::string> Executor::resolve_path(
    std::string_view path) const {
  const std::string& wd = work_dir_.native();
  std::string candidate;
  if (!path.empty() && path.front() == '/') {
    candidate = path;
  } else {
    candidate = wd;
    if (candidate.empty() || candidate.back() != '/') candidate.push_back('/');
    candidate.append(path);
  }
  const auto root = detail::canonical(wd).value_or(wd);
  const auto r = resolve(candidate, root, 0);
  if (r.outside || !is_within(r.form, root)) {
    return std::unexpected(
        fmt::format("path {} is outside the working directory", util::quote_literal(path)));
  }
  return std::filesystem::path(r.use_form ? r.form : std::move(candidate));
}

}  // namespace exec
}  // namespace morva_runner::executor
