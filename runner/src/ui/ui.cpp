#include "morva_runner/ui/ui.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

namespace morva_runner::ui {
namespace {

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

void print_line(std::string_view colour, std::string_view icon, std::string_view message) {
  const std::string line = stderr_is_terminal()
                               ? fmt::format("  {}{}{} {}\n", colour, icon, kReset, message)
                               : fmt::format("  {} {}\n", icon, message);
  // One fwrite under the stream's lock, so two lines never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void info(std::string_view message) {
  print_line("\x1b[36m", "\u25CF", message);
}
void warn(std::string_view message) {
  print_line("\x1b[33m", "\u25B2", message);
}
void error(std::string_view message) {
  print_line("\x1b[31m", "\u2716", message);
}
void success(std::string_view message) {
  print_line("\x1b[32m", "\u2714", message);
}

std::string styled(std::string_view style, std::string_view text) {
  if (!stderr_is_terminal()) return std::string(text);
  return fmt::format("{}{}{}", style, text, kReset);
}

std::string dim(std::string_view text) {
  return styled(kDim, text);
}

}  // namespace morva_runner::ui
