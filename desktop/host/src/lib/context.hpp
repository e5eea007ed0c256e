// The compiled application context: product, version, the window "main",
// the permission set and the embedded assets served under the app scheme.
#pragma once

#include <expected>
#include <morva_shell/context.hpp>
#include <string>

#include "assets/asset_table.hpp"

namespace morva_desktop {

inline constexpr const char* product_name = "Morva";
inline constexpr const char* product_version = "1.9.94";
inline constexpr const char* product_identifier = "io.morva.desktop";

// The grants of "plugin:" commands: the window "main" may open addresses
// through the shell-access service and restart through process control.
[[nodiscard]] morva_shell::PermissionAuthority permission_authority();

[[nodiscard]] morva_shell::WindowSettings main_window_settings();

namespace run {
// Builds the context once, on the context thread; reads nothing from disk.
[[nodiscard]] std::expected<morva_shell::Context, std::string> inner(
    const assets::AssetTable& table);
}  // namespace run

}  // namespace morva_desktop
