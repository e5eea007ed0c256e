#include <cstdint>
#include <optional>
#include <string_view>

#include "morva_runner/executor/computer_support.hpp"

namespace morva_runner::executor::computer {
namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at `at`; nothing for bytes that do not
// start a well-formed sequence (white space never needs more than 3 bytes).
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text,
                                                       std::size_t at) noexcept {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len = 0;
  char32_t c = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
  } else {
    return std::nullopt;
  }
  if (at + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return std::pair{c, len};
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = decode(text, begin);
    if (!cp || !is_white_space(cp->first)) break;
    begin += cp->second;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode(text, start);
    if (!cp || start + cp->second != end || !is_white_space(cp->first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace morva_runner::executor::computer
