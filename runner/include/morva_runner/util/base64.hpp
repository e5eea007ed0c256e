// Standard Base64 ("+/" alphabet, "=" padding). The decoder accepts only
// canonical input and reports the first fault in the input order.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace morva_runner::util {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
[[nodiscard]] std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace morva_runner::util
