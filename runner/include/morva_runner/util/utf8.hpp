// UTF-8 decoding and white space, for the text helpers, the message reader
// and the search. What those call once a byte is inline here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morva_runner::util {

struct CodePoint {
  char32_t value;      // for an invalid sequence, its first byte
  std::size_t length;  // of the valid sequence, else of the maximal invalid subpart (>= 1)
  bool valid;
};

// The code point starting at `p` (p < end). Surrogates and overlong forms
// are invalid.
[[nodiscard]] inline CodePoint decode_utf8(const char* p, const char* end) noexcept {
  const auto b0 = static_cast<unsigned char>(p[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t value;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {b0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (p + k >= end) return {b0, k, false};
    const auto b = static_cast<unsigned char>(p[k]);
    if (b < lo || b > hi) return {b0, k, false};
    value = (value << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {value, need + 1, true};
}

[[nodiscard]] inline CodePoint decode_utf8(std::string_view s, std::size_t i) noexcept {
  return decode_utf8(s.data() + i, s.data() + s.size());
}

// Appends a code point (not a surrogate) as UTF-8.
inline void append_utf8(std::string& out, char32_t cp) {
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

// White space between JSON tokens.
[[nodiscard]] constexpr bool is_json_space(char c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// The Unicode White_Space property.
[[nodiscard]] constexpr bool is_unicode_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length in bytes of the longest prefix of `bytes` that is valid UTF-8.
[[nodiscard]] std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// True when the bytes are valid UTF-8 (no surrogates, no overlong forms).
[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) noexcept {
  return valid_utf8_prefix(bytes) == bytes.size();
}

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD, so any byte string becomes valid text.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The text without Unicode white space (the White_Space property) at both
// ends. Bytes that are not valid UTF-8 count as non-space.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace morva_runner::util
