#include <array>
#include <utility>

#include "morva_runner/executor/computer_support.hpp"
#include "morva_runner/executor/desktop_context.hpp"

namespace morva_runner::executor::desktop_context {

std::optional<std::string> truncate_text(const std::optional<std::string>& text,
                                         std::size_t limit) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = computer::trim_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  // Count characters by their lead bytes; the text is valid UTF-8 here.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return std::string{trimmed.substr(0, i)} + "...";
    ++chars;
  }
  return std::string{trimmed};
}

protocol::ComputerDesktopCapabilitiesPayload capabilities(std::string frontmost_app,
                                                          std::string frontmost_window,
                                                          std::string focused_element) {
  return {std::move(frontmost_app), std::move(frontmost_window), std::move(focused_element)};
}

std::uint64_t settle_delay_ms(std::string_view action) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 13> delays{{
      {"mouse_move", 60},
      {"left_click", 180},
      {"right_click", 180},
      {"middle_click", 180},
      {"double_click", 180},
      {"triple_click", 180},
      {"left_mouse_down", 200},
      {"left_mouse_up", 200},
      {"drag", 200},
      {"scroll", 120},
      {"type", 90},
      {"key", 90},
      {"screenshot", 0},
  }};
  for (const auto& [name, ms] : delays) {
    if (name == action) return ms;
  }
  return 0;
}

}  // namespace morva_runner::executor::desktop_context
