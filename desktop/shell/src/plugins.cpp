// A "plugin:" call that the permission authority allowed: its body is looked
// up in the components' tables. A service's commands run only when the
// application added that service.
#include <fmt/format.h>

#include "app_core.hpp"
#include "plugins/plugin_table.hpp"

namespace morva_shell {

namespace {

using Table = std::span<const plugins::PluginCommand> (*)();

constexpr Table tables[] = {
    plugins::app_commands,   plugins::event_commands,   plugins::image_commands,
    plugins::menu_commands,  plugins::path_commands,    plugins::resources_commands,
    plugins::tray_commands,  plugins::webview_commands, plugins::window_commands,
    plugins::shell_commands, plugins::process_commands, plugins::updater_commands,
};

bool service_present(const AppCore& core, std::string_view key) {
  if (key.starts_with("plugin:shell|")) return core.has_service(Service::shell_access);
  if (key.starts_with("plugin:process|")) return core.has_service(Service::process);
  if (key.starts_with("plugin:updater|")) return core.has_service(Service::updater);
  return true;
}

}  // namespace

void run_plugin_command(const AppHandle& app, Invoke& call) {
  if (service_present(*app.core(), call.command)) {
    for (auto table : tables)
      for (const auto& command : table())
        if (command.key == call.command) return command.run(app, call);
  }
  call.responder.reject(fmt::format("{} is not available yet", call.command));
}

}  // namespace morva_shell
