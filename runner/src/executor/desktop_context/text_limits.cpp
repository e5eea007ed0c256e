#include <utility>

#include "morva_runner/executor/desktop_context.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::desktop_context {

std::optional<std::string> truncate_text(const std::optional<std::string>& text,
                                         std::size_t limit) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim_whitespace(*text);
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

}  // namespace morva_runner::executor::desktop_context
