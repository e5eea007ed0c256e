// The status-bar icon of the desktop host: tooltip "Morva", the items
// "Show Morva" and "Quit"; a click or "Show Morva" brings the window "main"
// back, "Quit" exits with status 0.
#pragma once

#include <cstdint>
#include <expected>
#include <morva_shell/app.hpp>
#include <span>
#include <string>
#include <string_view>

namespace morva_desktop::tray {

// Builds the menu and the icon and hands both handlers to the shell.
[[nodiscard]] std::expected<void, std::string> setup(const morva_shell::AppHandle& app);

// The handlers, for tests.
void on_icon_event(const morva_shell::AppHandle& app, const morva_shell::TrayIconEvent& event);
void on_menu_event(const morva_shell::AppHandle& app, std::string_view id);

// The compiled-in 512 x 512 RGBA PNG.
[[nodiscard]] std::span<const std::uint8_t> icon_png();

}  // namespace morva_desktop::tray
