// The application queries. This platform has no application-level events,
// so listener registration succeeds without effect, as do the macOS-only
// commands.
#include <cstdlib>

#include "plugins/args.hpp"
#include "plugins/plugin_table.hpp"

namespace morva_shell::plugins {

namespace {

// The version of this shell layer, reported by "shell_version".
constexpr std::string_view shell_layer_version = "1.0.0";

void nothing(const AppHandle&, Invoke& call) {
  answer(call, Json(nullptr));
}

const Context& context_of(const AppHandle& app) {
  return app.core()->context;
}

// How the program was installed, as far as its location tells.
Json bundle_type(const AppCore& core) {
  if (std::getenv("APPIMAGE")) return "appimage";
  if (core.executable.starts_with("/usr/")) return "deb";
  return nullptr;
}

constexpr PluginCommand table[] = {
    {"plugin:app|version",
     [](const AppHandle& app, Invoke& call) {
       answer(call, Json(context_of(app).package.version.to_string()));
     }},
    {"plugin:app|name",
     [](const AppHandle& app, Invoke& call) { answer(call, Json(context_of(app).package.name)); }},
    {"plugin:app|shell_version",
     [](const AppHandle&, Invoke& call) { answer(call, Json(std::string(shell_layer_version))); }},
    {"plugin:app|identifier",
     [](const AppHandle& app, Invoke& call) { answer(call, Json(context_of(app).identifier)); }},
    {"plugin:app|bundle_type",
     [](const AppHandle& app, Invoke& call) { answer(call, bundle_type(*app.core())); }},
    {"plugin:app|register_listener", nothing},
    {"plugin:app|remove_listener", nothing},
    // macOS only (the application's own hiding, its dock icon, its web data
    // stores): nothing to do here. None is granted to the page.
    {"plugin:app|app_hide", nothing},
    {"plugin:app|app_show", nothing},
    {"plugin:app|set_dock_visibility", nothing},
    {"plugin:app|fetch_data_store_identifiers",
     [](const AppHandle&, Invoke& call) { answer(call, Json::array()); }},
    {"plugin:app|remove_data_store", nothing},
};

}  // namespace

std::span<const PluginCommand> app_commands() {
  return table;
}

}  // namespace morva_shell::plugins
