#include "morva_runner/util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace morva_runner::util {
namespace {

// Bytes from `i` on that are ASCII, eight at a time: most text is.
std::size_t skip_ascii(std::string_view s, std::size_t i) noexcept {
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  for (std::uint64_t word; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if (word & kHighBits) break;
  }
  return i;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view s) noexcept {
  std::size_t i = skip_ascii(s, 0);
  while (i < s.size()) {
    const auto cp = decode_utf8(s, i);
    if (!cp.valid) break;
    i += cp.length;
  }
  return i;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto valid = valid_utf8_prefix(s.substr(i));
    out.append(s.substr(i, valid));
    i += valid;
    if (i < s.size()) {
      out.append("\xEF\xBF\xBD");
      i += decode_utf8(s, i).length;
    }
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = decode_utf8(text, begin);
    if (!cp.valid || !is_unicode_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto cp = decode_utf8(text.substr(0, end), start);
    if (!cp.valid || start + cp.length != end || !is_unicode_space(cp.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace morva_runner::util
