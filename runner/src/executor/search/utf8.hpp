// UTF-8 steps shared by the glob and regex translators (internal).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::search {

// One code point: its bytes' length and value (a stray byte counts alone).
[[nodiscard]] inline std::pair<std::size_t, char32_t> next_code_point(std::string_view s,
                                                                      std::size_t i) {
  // The lead byte sets the length, e.g. 0xE2 gives 3, while a continuation byte (0x80 to 0xBF) or
  // any other byte below 0xC0 counts as 1.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // A sequence cut short by the end of `s`, or one that is not valid UTF-8, falls back to the lone
  // byte with the byte's own value, so a caller always moves forward by at least one.
  if (i + n > s.size() || !util::is_valid_utf8(s.substr(i, n))) return {1, b};
  // The lead byte's marker bits are masked off, then each continuation byte adds six bits, e.g. C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {n, cp};
}

inline void append_utf8(std::string& out, char32_t cp) {
  // The range of the value picks how many bytes are written: 1, 2, 3 or 4.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace morva_runner::executor::search
