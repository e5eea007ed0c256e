// The page side of the bridge: the context's four scripts, each of the
// three services' scripts only when that service runs. Only the isolated
// world can reach the native message handler.
// builtin_global_api_scripts() is generated from desktop/shell/scripts.
#include "app_core.hpp"

namespace morva_shell {

std::string page_bridge_script(const AppCore& core) {
  const auto& scripts = core.context.scripts;
  std::string out(scripts.core);
  if (core.has_service(Service::process)) out += scripts.process;
  if (core.has_service(Service::shell_access)) out += scripts.shell;
  if (core.has_service(Service::updater)) out += scripts.updater;
  return out;
}

std::string isolated_bridge_script() {
  return std::string(isolated_bridge_source());
}

}  // namespace morva_shell
