// Process control: the page may restart the application (after an update).
#include "plugins/args.hpp"
#include "plugins/plugin_table.hpp"

namespace morva_shell::plugins {

namespace {

constexpr PluginCommand table[] = {
    {"plugin:process|restart",
     [](const AppHandle& app, Invoke& call) {
       answer(call, Json(nullptr));
       app.restart();
     }},
};

}  // namespace

std::span<const PluginCommand> process_commands() {
  return table;
}

}  // namespace morva_shell::plugins
