// The GTK window around a web view, made from its WindowSettings: the
// overlay title bar with the shell's three window buttons, the menu-bar slot
// and what the window commands need to remember about it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <morva_shell/window_settings.hpp>
#include <string>
#include <string_view>

#include "app_core.hpp"

namespace morva_shell {

struct WindowExtras {
  bool maximizable = true;
  bool minimizable = true;
  bool always_on_top = false;
  bool zoom_hotkeys = false;
  // The last button press inside the window, which a window-manager move starts from.
  bool pressed = false;
  guint button = 0;
  double x_root = 0;
  double y_root = 0;
  guint32 time = 0;
  GtkWidget* content = nullptr;  // vertical box: the menu bar slot, then the page
  GtkWidget* menubar = nullptr;
};

// The extras of a window made by build_window, or null.
[[nodiscard]] WindowExtras* window_extras(GtkWidget* window);

// A new top-level window holding `view`, with every setting this platform honours.
[[nodiscard]] GtkWidget* build_window(const std::shared_ptr<AppCore>& core,
                                      const WindowSettings& settings, WebKitWebView* view);
// The web view's own settings (user agent, scripts, developer tools, ...).
void apply_view_settings(WebKitWebView* view, const WindowSettings& settings);
// The window's state flags that follow the settings once it is shown.
void apply_shown_settings(GtkWidget* window, const WindowSettings& settings);
// Replaces the window's menu bar (null removes it).
void set_window_menubar(GtkWidget* window, GtkWidget* menubar);

[[nodiscard]] ShellWindow* find_shell_window(AppCore& core, std::string_view label);

// The window named by the call's argument `key`, or the calling window when
// the argument is absent.
[[nodiscard]] std::expected<ShellWindow*, std::string> labelled_window(AppCore& core,
                                                                       const Invoke& call,
                                                                       std::string_view key);

}  // namespace morva_shell
