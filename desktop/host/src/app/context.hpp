// The compiled application context: package, configuration, the window
// "main", the permission set, the page scripts and the embedded assets
// served under the app scheme. Its values come from desktop/host/app.json
// and desktop/host/permissions/, turned into constant data at build time.
#pragma once

#include <expected>
#include <morva_shell/context.hpp>
#include <string>

#include "assets/asset_table.hpp"

namespace morva_desktop::app {

inline constexpr const char* product_name = "Morva";
inline constexpr const char* product_version = "1.9.94";
inline constexpr const char* product_identifier = "io.morva.desktop";

// The thirteen manifests by component, with the allow- and deny- permission
// of every command.
[[nodiscard]] morva_shell::Manifests permission_manifests();

// The authority over the 95 grants expanded from the five granted entries,
// for the window "main" and local content.
[[nodiscard]] std::expected<morva_shell::PermissionAuthority, std::string> permission_authority();

[[nodiscard]] morva_shell::WindowSettings main_window_settings();

// Builds the context once, on the context thread; reads nothing from disk.
[[nodiscard]] std::expected<morva_shell::Context, std::string> build_context(
    const assets::AssetTable& table);

}  // namespace morva_desktop::app

namespace morva_desktop::run {
// Builds the finished application context from the embedded asset table
// (app::build_context, under the builder's older name).
[[nodiscard]] inline std::expected<morva_shell::Context, std::string> inner(
    const assets::AssetTable& table) {
  return app::build_context(table);
}
}  // namespace morva_desktop::run
