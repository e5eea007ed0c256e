// Text helpers shared by the runner and the host.
#pragma once

#include <string>
#include <string_view>

#include "morva_runner/util/utf8.hpp"  // the UTF-8 checks most callers want too

namespace morva_runner::util {

// The text as a double-quoted literal: quote and backslash escaped, \n \r \t
// \0 as escapes, other control characters as \u{hex}.
[[nodiscard]] std::string quote_literal(std::string_view text);

// "{description} (os error {code})" for an errno value.
[[nodiscard]] std::string os_error(int code);

// The same for the current errno.
[[nodiscard]] std::string last_os_error();

}  // namespace morva_runner::util
