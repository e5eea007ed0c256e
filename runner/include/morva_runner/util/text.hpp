// Text helpers shared by the runner and the host.
#pragma once

#include <string>
#include <string_view>

namespace morva_runner::util {

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD, so any byte string becomes valid text.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8 (no surrogates, no overlong forms).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Length in bytes of the longest prefix of `bytes` that is valid UTF-8.
[[nodiscard]] std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// The text without Unicode white space (the White_Space property) at both
// ends. Bytes that are not valid UTF-8 count as non-space.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text) noexcept;

// The text as a double-quoted literal: quote and backslash escaped, \n \r \t
// \0 as escapes, other control characters as \u{hex}.
[[nodiscard]] std::string quote_literal(std::string_view text);

// "{description} (os error {code})" for an errno value.
[[nodiscard]] std::string os_error(int code);

// The same for the current errno.
[[nodiscard]] std::string last_os_error();

}  // namespace morva_runner::util
