/*
 * Registers the tray icon: a two-item menu and the decoded icon image are passed to the shell
 * together with the two handlers, which either bring the main window back or exit the application.
 */
#include "tray/tray.hpp"

namespace morva_desktop::tray {

namespace {

void bring_back_main(const morva_shell::AppHandle& app) {
  // With no main window the handler does nothing; the results of show and focus are discarded.
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

void on_icon_event(const morva_shell::AppHandle& app, const morva_shell::TrayIconEvent& event) {
  if (event.kind == morva_shell::TrayIconEvent::Kind::click) bring_back_main(app);
}

void on_menu_event(const morva_shell::AppHandle& app, std::string_view id) {
  if (id == "show") {
    bring_back_main(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

std::expected<void, std::string> setup(const morva_shell::AppHandle& app) {
  morva_shell::Menu menu{{
      {"show", "Show Morva", true, std::nullopt},
      {"quit", "Quit", true, std::nullopt},
  }};
  auto image = morva_shell::decode_png(icon_png());
  // An icon that fails to decode stops setup with the decoder's error.
  if (!image) return std::unexpected(image.error());
  return app.add_tray_icon(
      {std::move(*image), "Morva", std::move(menu), on_menu_event, on_icon_event});
}

}  // namespace morva_desktop::tray
