// Path helpers shared by the executor's operations (internal).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morva_runner::executor::detail {

// A C path, or nullopt when the text holds a NUL byte (the system would see
// a different, shorter path).
[[nodiscard]] inline std::optional<const char*> c_path(const std::string& p) noexcept {
  if (p.find('\0') != std::string::npos) return std::nullopt;
  return p.c_str();
}

// The join rule of result paths: "/" between base and name unless the base
// is empty or already ends with one.
inline void append_path(std::string& base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base.push_back('/');
  base.append(name);
}

[[nodiscard]] inline std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  append_path(out, name);
  return out;
}

// realpath(3) of the path, nullopt when it fails.
[[nodiscard]] std::optional<std::string> canonical(const std::string& path);

// The part before the last component (trailing slashes ignored), or nullopt
// for "/" and for a bare name.
[[nodiscard]] std::optional<std::string> parent_of(std::string_view path);

}  // namespace morva_runner::executor::detail
