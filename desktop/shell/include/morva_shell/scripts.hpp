// The page scripts the shell injects into every page of its own origin, in
// this order: the core script (publishes the global object), then process
// control, shell access and the self-updater, each adding one member.
#pragma once

#include <string_view>

namespace morva_shell {

struct GlobalApiScripts {
  std::string_view core;
  std::string_view process;
  std::string_view shell;
  std::string_view updater;
};

// The shell's own scripts, compiled in from desktop/shell/scripts.
[[nodiscard]] const GlobalApiScripts& builtin_global_api_scripts();

}  // namespace morva_shell
