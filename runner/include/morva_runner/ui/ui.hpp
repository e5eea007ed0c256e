// The runner's console status lines on standard error: "  {icon} {message}",
// one write per line, separate from the log. Colour only when standard error
// is a terminal, asked afresh for every line and every styled text.
#pragma once

#include <string>
#include <string_view>

namespace morva_runner::ui {

inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kDim = "\x1b[2m";

void info(std::string_view message);     // cyan "●"
void warn(std::string_view message);     // yellow "▲"
void error(std::string_view message);    // red "✖"
void success(std::string_view message);  // green "✔"

// style + text + reset on a terminal, else the text unchanged.
[[nodiscard]] std::string styled(std::string_view style, std::string_view text);
[[nodiscard]] std::string dim(std::string_view text);

}  // namespace morva_runner::ui
