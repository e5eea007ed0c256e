// Reading the message a page's bridge script posts for a call (internal),
// apart from the web view so that it can be tested and fuzzed alone.
#pragma once

#include <expected>
#include <morva_shell/invoke.hpp>
#include <string>
#include <string_view>

namespace morva_shell {

struct PageCall {
  std::string command;
  InvokeBody body;
};

// The call's id (null when none can be read) and the call, or the text the
// call is refused with.
struct PageMessage {
  Json id;
  std::expected<PageCall, std::string> call;
};

[[nodiscard]] PageMessage read_page_message(std::string_view text);

}  // namespace morva_shell
