// A window from its settings on GTK 3 / X11. The overlay title-bar style
// makes a client-side decorated window with an empty title bar, so the page
// reaches the top edge, and draws the close, minimise and maximise buttons
// over the page where the settings place them.
#include "window.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "plugins/args.hpp"

// gtk_window_set_wmclass is deprecated but is the only way to name the class.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace morva_shell {

namespace {

// The key under which build_window attaches a window's WindowExtras and window_extras reads them
// back, so both must use this same string.
constexpr const char* extras_key = "morva-window-extras";

// Each button is a 12px square with a 6px radius, so it draws as a circle; the :disabled rule
// greys out buttons that the settings turn off, and the last three rules remove the shadow and
// collapse the empty title bar and the decoration's top edge for the overlay style.
constexpr const char* button_css = R"CSS(
button.morva-window-button {
  min-width: 12px; min-height: 12px; padding: 0; margin: 0;
  border: none; border-radius: 6px; box-shadow: none; background-image: none;
  outline: none;
}
button.morva-close { background-color: #ff5f57; }
button.morva-minimize { background-color: #febc2e; }
button.morva-maximize { background-color: #28c840; }
button.morva-window-button:disabled { background-color: #b0b0b0; }
window.morva-no-shadow decoration { box-shadow: none; }
window > .titlebar.morva-empty-titlebar {
  min-height: 0; padding: 0; border: none; background: none; box-shadow: none;
}
window.solid-csd.morva-overlay-titlebar decoration {
  padding-top: 0; border-top-width: 0; border-top-style: none; box-shadow: none;
}
)CSS";

// Adds the styles to the default screen at application priority, so they win over the theme's
// rules; the static flag keeps repeated calls, one per overlay window, from stacking the same
// provider again.
void install_css() {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* provider = gtk_css_provider_new();
  // A length of -1 reads the string up to its terminating NUL, and the null error pointer means a
  // parse failure is not reported here.
  gtk_css_provider_load_from_data(provider, button_css, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// The buttons never take keyboard focus, so clicking one leaves focus in the page.
GtkWidget* window_button(const char* css_class, const char* tooltip, GCallback clicked,
                         GtkWidget* window) {
  GtkWidget* button = gtk_button_new();
  GtkStyleContext* style = gtk_widget_get_style_context(button);
  gtk_style_context_add_class(style, "morva-window-button");
  gtk_style_context_add_class(style, css_class);
  gtk_widget_set_tooltip_text(button, tooltip);
  gtk_widget_set_focus_on_click(button, FALSE);
  gtk_widget_set_can_focus(button, FALSE);
  // The swapped connection passes `window`, not the button, as the callback's first argument, so
  // one-argument window functions such as gtk_window_close can be connected directly.
  g_signal_connect_swapped(button, "clicked", clicked, window);
  return button;
}

void toggle_maximized(GtkWindow* window) {
  if (gtk_window_is_maximized(window))
    gtk_window_unmaximize(window);
  else
    gtk_window_maximize(window);
}

// Close, minimise and maximise, left to right, at `at` from the top-left corner.
GtkWidget* window_buttons(GtkWidget* window, const WindowSettings& s, LogicalPosition at) {
  install_css();
  // Start alignment keeps the box at its natural size in the overlay's top-left corner instead of
  // stretching over the page; the margins then place it, with `at` truncated to whole pixels (16.7
  // gives 16).
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(box, GTK_ALIGN_START);
  gtk_widget_set_valign(box, GTK_ALIGN_START);
  gtk_widget_set_margin_start(box, static_cast<int>(at.x));
  gtk_widget_set_margin_top(box, static_cast<int>(at.y));
  GtkWidget* close = window_button("morva-close", "Close", G_CALLBACK(gtk_window_close), window);
  GtkWidget* minimize =
      window_button("morva-minimize", "Minimise", G_CALLBACK(gtk_window_iconify), window);
  GtkWidget* maximize =
      window_button("morva-maximize", "Maximise", G_CALLBACK(toggle_maximized), window);
  // Turned-off buttons stay in place and are only greyed out; maximise also needs the window to be
  // resizable.
  gtk_widget_set_sensitive(close, s.closable);
  gtk_widget_set_sensitive(minimize, s.minimizable);
  gtk_widget_set_sensitive(maximize, s.maximizable && s.resizable);
  for (GtkWidget* b : {close, minimize, maximize})
    gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
  return box;
}

// In full screen the window has no title bar, so its buttons go too (and
// the page's content may use the corner they held).
gboolean on_fullscreen_buttons(GtkWidget*, GdkEventWindowState* event, gpointer buttons) {
  // The handler acts only when the fullscreen bit itself changed, so maximising or focus changes
  // leave the buttons alone; returning FALSE lets other handlers still see the event.
  if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
    gtk_widget_set_visible(GTK_WIDGET(buttons),
                           !(event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN));
  return FALSE;
}

// Only a single press (GDK_BUTTON_PRESS) is recorded, so the double- and triple-press events that
// follow a click do not overwrite it; returning FALSE lets the page still get the click.
gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* extras = static_cast<WindowExtras*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    extras->pressed = true;
    extras->button = event->button;
    extras->x_root = event->x_root;
    extras->y_root = event->y_root;
    extras->time = event->time;
  }
  return FALSE;
}

// A release only clears the flag; the button, position and time of the last press stay as
// recorded.
gboolean on_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<WindowExtras*>(data)->pressed = false;
  return FALSE;
}

// Ctrl with +, - or 0 zooms the page when the settings ask for it.
gboolean on_zoom_key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  // Each step is 0.1, clamped to between 0.25 and 5.0: at 0.3, minus gives max(0.2, 0.25) = 0.25.
  // Extra modifiers are not excluded, so Ctrl+Shift+= also zooms. TRUE stops the key here, while
  // keys that are not handled go on to the page.
  if (!static_cast<WindowExtras*>(data)->zoom_hotkeys || !(event->state & GDK_CONTROL_MASK))
    return FALSE;
  auto* view = WEBKIT_WEB_VIEW(widget);
  double level = webkit_web_view_get_zoom_level(view);
  switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      level = std::min(level + 0.1, 5.0);
      break;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      level = std::max(level - 0.1, 0.25);
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      level = 1.0;
      break;
    default:
      return FALSE;
  }
  webkit_web_view_set_zoom_level(view, level);
  return TRUE;
}

// Ctrl+Shift+V pastes the clipboard as plain text into the focused field,
// as browsers on Linux do. Run as the user's own command, it needs no page
// access to the clipboard (a page's own read would wait for a prompt).
gboolean on_paste_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
  // The default mask drops lock modifiers such as Caps Lock and Num Lock before the exact
  // Ctrl+Shift test; the keyval is lowered because Shift turns it into GDK_KEY_V.
  const auto mods = event->state & gtk_accelerator_get_default_mod_mask();
  if (mods != (GDK_CONTROL_MASK | GDK_SHIFT_MASK) ||
      gdk_keyval_to_lower(event->keyval) != GDK_KEY_v)
    return FALSE;
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(widget),
                                          WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT);
  return TRUE;
}

// Window-manager functions the settings take away, once the window exists.
void on_realize(GtkWidget* window, gpointer data) {
  // This runs at realize because the GdkWindow exists only from then on. GDK_FUNC_ALL combined
  // with other bits means all functions except those bits, so only the unwanted ones are removed;
  // with none to remove, the window manager's defaults stay.
  auto* extras = static_cast<WindowExtras*>(data);
  int removed = 0;
  if (!extras->maximizable) removed |= GDK_FUNC_MAXIMIZE;
  if (!extras->minimizable) removed |= GDK_FUNC_MINIMIZE;
  // Closability is read back from the deletable flag that build_window set from the settings.
  if (!gtk_window_get_deletable(GTK_WINDOW(window))) removed |= GDK_FUNC_CLOSE;
  if (removed)
    gdk_window_set_functions(gtk_widget_get_window(window), GdkWMFunction(GDK_FUNC_ALL | removed));
}

// Scales 0–255 channels to the 0–1 range GDK uses; for example, 128 becomes about 0.502.
GdkRGBA rgba_of(const Rgba& c) {
  return {c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

}  // namespace

// Null for a null window and for any window without data under extras_key, that is, one not made
// by build_window.
WindowExtras* window_extras(GtkWidget* window) {
  return window ? static_cast<WindowExtras*>(g_object_get_data(G_OBJECT(window), extras_key))
                : nullptr;
}

// Null when no window has that label.
ShellWindow* find_shell_window(AppCore& core, std::string_view label) {
  auto it = core.windows.find(label);
  return it == core.windows.end() ? nullptr : &it->second;
}

// A malformed argument returns the reader's own error; an absent or null one falls back to the
// calling window's label. An entry that exists but has no window or view yet is reported as not
// found, the same as an unknown label.
std::expected<ShellWindow*, std::string> labelled_window(AppCore& core, const Invoke& call,
                                                         std::string_view key) {
  auto label = plugins::optional_arg<std::string>(call, key);
  if (!label) return std::unexpected(label.error());
  const std::string& name = label->value_or(call.window_label);
  auto* w = find_shell_window(core, name);
  if (!w || !w->window || !w->view)
    return std::unexpected(fmt::format("window \"{}\" not found", name));
  return w;
}

// A user agent is set only when given, so WebKit's default stays otherwise. Developer tools
// default to off in NDEBUG builds and on in others, unless the settings say otherwise.
// Transparency takes precedence over a background colour.
void apply_view_settings(WebKitWebView* view, const WindowSettings& s) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());
#ifdef NDEBUG
  const bool devtools = s.devtools.value_or(false);
#else
  const bool devtools = s.devtools.value_or(true);
#endif
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_enable_javascript(settings, !s.javascript_disabled);
  if (s.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (s.background_color) {
    GdkRGBA colour = rgba_of(*s.background_color);
    webkit_web_view_set_background_color(view, &colour);
  }
  // Removing the view as a drop target means dragged files and text are not taken by the page.
  if (!s.drag_drop_enabled) gtk_drag_dest_unset(GTK_WIDGET(view));
}

GtkWidget* build_window(const std::shared_ptr<AppCore>& core, const WindowSettings& s,
                        WebKitWebView* view) {
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget);
  // The extras live on the heap and belong to the window: the destroy notify deletes them when the
  // widget's data is freed. The signal handlers below hold the raw pointer, which stays valid as
  // long as the widget does.
  auto* extras = new WindowExtras;
  extras->maximizable = s.maximizable;
  extras->minimizable = s.minimizable;
  extras->always_on_top = s.always_on_top;
  extras->zoom_hotkeys = s.zoom_hotkeys_enabled;
  g_object_set_data_full(G_OBJECT(widget), extras_key, extras,
                         [](gpointer p) { delete static_cast<WindowExtras*>(p); });

  gtk_window_set_title(window, s.title.c_str());
  if (s.window_classname)
    gtk_window_set_wmclass(window, s.window_classname->c_str(), s.window_classname->c_str());
  // The clamp uses the primary monitor's work area; for example, 2000×1200 on a 1920×1040 work
  // area becomes 1920×1040. Without a display or a primary monitor, the requested size stands.
  double width = s.width, height = s.height;
  if (s.prevent_overflow.value_or(false)) {
    // Keep the window inside the work area of the monitor it opens on.
    GdkDisplay* display = gdk_display_get_default();
    if (GdkMonitor* m = display ? gdk_display_get_primary_monitor(display) : nullptr) {
      GdkRectangle area;
      gdk_monitor_get_workarea(m, &area);
      width = std::min(width, static_cast<double>(area.width));
      height = std::min(height, static_cast<double>(area.height));
    }
  }
  // Fractional sizes are truncated, so 800.9 becomes 800.
  gtk_window_set_default_size(window, static_cast<int>(width), static_cast<int>(height));
  GdkGeometry hints{};
  int mask = 0;
  // When only one maximum is given, the other becomes G_MAXSHORT, which leaves that side in effect
  // unbounded: max_width 800 alone gives 800×32767.
  if (s.max_width || s.max_height) {
    hints.max_width = static_cast<int>(s.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(s.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
  gtk_window_set_resizable(window, s.resizable);
  gtk_window_set_deletable(window, s.closable);
  // An explicit position needs both coordinates; with only one of them, centring or the window
  // manager's placement applies instead.
  if (s.x && s.y)
    gtk_window_move(window, static_cast<int>(*s.x), static_cast<int>(*s.y));
  else if (s.center)
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (!s.focus) gtk_window_set_focus_on_map(window, FALSE);
  if (!s.focusable) gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_keep_above(window, s.always_on_top);
  gtk_window_set_keep_below(window, s.always_on_bottom);
  if (s.visible_on_all_workspaces) gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, s.skip_taskbar);
  // The preference is set on the GtkSettings of the widget's screen, which are shared, so it also
  // applies to other windows on that screen.
  if (s.theme)
    g_object_set(gtk_widget_get_settings(widget), "gtk-application-prefer-dark-theme",
                 *s.theme == Theme::dark, nullptr);
  // An unknown parent label, or a parent without a window, is ignored, and the window opens
  // without a transient parent.
  if (s.parent)
    if (auto* parent = find_shell_window(*core, *s.parent); parent && parent->window)
      gtk_window_set_transient_for(window, GTK_WINDOW(parent->window));
  // The RGBA visual exists only when the screen offers one; app-paintable stops GTK painting an
  // opaque background behind the page.
  if (s.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
      gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }
  if (!s.shadow)
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "morva-no-shadow");
  if (core->context.default_window_icon) {
    GdkPixbuf* icon = constant_pixbuf(*core->context.default_window_icon);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  // The overlay keeps the view as its main child, so the window buttons can sit above the page and
  // not beside it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  // There are three cases: no decorations at all, the empty client-side title bar of the overlay
  // style, or, with neither, the default title bar.
  if (!s.decorations) {
    gtk_window_set_decorated(window, FALSE);
  } else if (s.title_bar_style == TitleBarStyle::overlay) {
    // An empty title bar: GTK draws the frame, its resize edges and shadow, and no title.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_no_show_all(bar, TRUE);  // never shown: it takes no space at all
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), "morva-empty-titlebar");
    gtk_style_context_add_class(gtk_widget_get_style_context(widget), "morva-overlay-titlebar");
    // Giving the window its own title bar widget makes GTK draw client-side decorations.
    gtk_window_set_titlebar(window, bar);
    // Without a position in the settings, the buttons start 16 logical pixels from the left and 22
    // from the top.
    GtkWidget* buttons =
        window_buttons(widget, s, s.traffic_light_position.value_or(LogicalPosition{16, 22}));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_fullscreen_buttons), buttons);
  }
  // The size request goes on the content box rather than the window, so the minimum excludes the
  // frame that GTK adds to the window's hints.
  extras->content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The smallest size is the page's: GTK adds its frame to the window's hints.
  if (s.min_width || s.min_height)
    gtk_widget_set_size_request(extras->content, static_cast<int>(s.min_width.value_or(-1)),
                                static_cast<int>(s.min_height.value_or(-1)));
  // The page is packed at the end so that a menu bar packed at the start later sits above it, and
  // it expands to fill the rest of the box.
  gtk_box_pack_end(GTK_BOX(extras->content), overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(widget), extras->content);

  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), extras);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), extras);
  // Both key handlers are on the same signal and run in the order they are connected: when the
  // zoom handler returns TRUE, the paste handler does not run for that key.
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_zoom_key), extras);
  g_signal_connect(view, "key-press-event", G_CALLBACK(on_paste_key), nullptr);
  g_signal_connect(widget, "realize", G_CALLBACK(on_realize), extras);
  return widget;
}

// These state flags apply once the window is shown, which is why they sit apart from build_window.
void apply_shown_settings(GtkWidget* widget, const WindowSettings& s) {
  auto* window = GTK_WINDOW(widget);
  if (s.maximized) gtk_window_maximize(window);
  if (s.fullscreen) gtk_window_fullscreen(window);
}

// Takes ownership of the menu bar: for a window without extras it is destroyed at once, and any
// previous menu bar is destroyed before it is replaced.
void set_window_menubar(GtkWidget* window, GtkWidget* menubar) {
  auto* extras = window_extras(window);
  if (!extras) {
    if (menubar) gtk_widget_destroy(menubar);
    return;
  }
  if (extras->menubar) gtk_widget_destroy(extras->menubar);
  extras->menubar = menubar;
  if (!menubar) return;
  gtk_box_pack_start(GTK_BOX(extras->content), menubar, FALSE, FALSE, 0);
  // pack_start alone would place it after the page, so it is moved to index 0 to sit above it.
  gtk_box_reorder_child(GTK_BOX(extras->content), menubar, 0);
  gtk_widget_show_all(menubar);
}

}  // namespace morva_shell
