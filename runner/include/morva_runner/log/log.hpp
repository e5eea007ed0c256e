// The process-wide logger: records go to standard error, one write each.
// The filter comes only from the environment variable MORVA_LOG, a comma
// list of `level` or `target=level` directives ("morva_runner::client=warn");
// a target names a module path and covers the modules below it. With no
// filter only error records pass.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace morva_runner::log {

enum class Level { error = 1, warn, info, debug, trace };

// Reads MORVA_LOG. Safe to call more than once; the last call wins.
void init_from_env();
// Sets the filter from a directive text, as if MORVA_LOG held it (tests).
void set_filter(std::string_view directives);

[[nodiscard]] bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::debug, target, f, std::forward<Args>(args)...);
}

}  // namespace morva_runner::log
