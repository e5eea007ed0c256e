// Handing an address to the system's opener, which picks the program for it.
#pragma once

#include <expected>
#include <string>

namespace morva_shell {

// Starts `xdg-open` from PATH with `url` as its only argument (no shell),
// with the standard streams and no other descriptor, and does not wait for
// it: it is reaped in the background. The error is the system's text,
// "{} (os error {})".
[[nodiscard]] std::expected<void, std::string> open_with_system(const std::string& url);

}  // namespace morva_shell
