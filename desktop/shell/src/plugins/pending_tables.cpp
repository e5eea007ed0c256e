// Empty tables for the components whose commands live elsewhere; removed
// once those land.
#include "plugins/plugin_table.hpp"

namespace morva_shell::plugins {

std::span<const PluginCommand> image_commands() {
  return {};
}
std::span<const PluginCommand> menu_commands() {
  return {};
}
std::span<const PluginCommand> resources_commands() {
  return {};
}
std::span<const PluginCommand> tray_commands() {
  return {};
}
std::span<const PluginCommand> webview_commands() {
  return {};
}
std::span<const PluginCommand> window_commands() {
  return {};
}

}  // namespace morva_shell::plugins
