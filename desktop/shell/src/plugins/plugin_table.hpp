// One table per shell component: each "plugin:" command is declared once,
// by its key ("plugin:window|title"), with its body. The shell looks a key up
// in these tables after the permission authority has allowed the call.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app_core.hpp"

namespace morva_shell::plugins {

struct PluginCommand {
  std::string_view key;
  void (*run)(const AppHandle& app, Invoke& call);
};

// One function per component, each defined in the file of that name.
std::span<const PluginCommand> app_commands();
std::span<const PluginCommand> event_commands();
std::span<const PluginCommand> image_commands();
std::span<const PluginCommand> menu_commands();
std::span<const PluginCommand> path_commands();
std::span<const PluginCommand> resources_commands();
std::span<const PluginCommand> tray_commands();
std::span<const PluginCommand> webview_commands();
std::span<const PluginCommand> window_commands();
std::span<const PluginCommand> shell_commands();
std::span<const PluginCommand> process_commands();
std::span<const PluginCommand> updater_commands();

// Opens the address with the system's handler when the shell-access open rule
// allows it (plugin:shell|open uses the same opener).
std::expected<void, std::string> open_external(const std::string& address);

}  // namespace morva_shell::plugins
