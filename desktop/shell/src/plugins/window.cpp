// The window commands: the read-only queries, the maximisation toggle and
// the start of a window-manager move. Sizes and positions are physical pixels.
#include "window.hpp"

#include <fmt/format.h>

#include "app_core.hpp"
#include "args.hpp"
#include "geometry.hpp"
#include "plugin_table.hpp"

namespace morva_shell::plugins {

namespace {

// Resolves the window named by the call's "label" argument, or an error to reject with.
std::expected<ShellWindow*, std::string> window_arg(const AppHandle& app, const Invoke& call) {
  return labelled_window(*app.core(), call, "label");
}

// Runs `query` on the named window and answers with its value.
template <class F>
void query(const AppHandle& app, Invoke& call, F&& f) {
  // Unknown labels reject. The lambda's result is wrapped in Json as the answer.
  auto w = window_arg(app, call);
  if (!w) return call.responder.reject(w.error());
  call.responder.resolve(Json(f(**w)));
}

// GTK's integer scale factor, widened to double for the geometry helpers.
double scale_of(GtkWidget* widget) {
  return static_cast<double>(gtk_widget_get_scale_factor(widget));
}

// A window that is not yet realized has no GdkWindow and reports no state bits, so is_fullscreen,
// is_minimized and is_maximized answer false.
GdkWindowState state_of(const ShellWindow& w) {
  GdkWindow* gdk = gtk_widget_get_window(w.window);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

Rect rect_of(const GdkRectangle& r) {
  return {r.x, r.y, r.width, r.height};
}

// Answers null for a null monitor. A missing model name becomes an empty string. Full geometry and
// the work area, which excludes panels, are both reported with the monitor's own scale.
Json monitor_of(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  GdkRectangle geometry, work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return monitor_json(model ? model : "", rect_of(geometry), rect_of(work),
                      gdk_monitor_get_scale_factor(monitor));
}

// Lists only labels whose entry holds a window widget.
void get_all_windows(const AppHandle& app, Invoke& call) {
  Json labels = Json::array();
  for (const auto& [label, w] : app.core()->windows)
    if (w.window) labels.push_back(label);
  call.responder.resolve(std::move(labels));
}

void scale_factor(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) { return scale_of(w.window); });
}

// The client area: where the page starts on the screen.
void inner_position(const AppHandle& app, Invoke& call) {
  // Measures the screen origin of the web view's own GdkWindow, so any frame or title bar is
  // excluded. It answers (0, 0) before the view is realized, and converts with the window's scale,
  // not the monitor's.
  query(app, call, [](ShellWindow& w) {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.view)))
      gdk_window_get_origin(gdk, &x, &y);
    return physical_position(x, y, scale_of(w.window));
  });
}

// Frame extents include the window manager's decorations. The zeroed rectangle makes an unrealized
// window answer (0, 0).
void outer_position(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) {
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_get_frame_extents(gdk, &frame);
    return physical_position(frame.x, frame.y, scale_of(w.window));
  });
}

// Uses GTK's stored window size, which is known even before the window is realized.
void inner_size(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    return physical_size(width, height, scale_of(w.window));
  });
}

// Answers 0 by 0 when there is no GdkWindow, since the frame rectangle starts zeroed.
void outer_size(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) {
    GdkRectangle frame{};
    if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_get_frame_extents(gdk, &frame);
    return physical_size(frame.width, frame.height, scale_of(w.window));
  });
}

// One query per state bit. The table instantiates it for fullscreen, iconified and maximized.
template <GdkWindowState Bit>
void has_state(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) { return (state_of(w) & Bit) != 0; });
}

void is_focused(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) { return gtk_window_is_active(GTK_WINDOW(w.window)) != 0; });
}
void is_decorated(const AppHandle& app, Invoke& call) {
  query(app, call,
        [](ShellWindow& w) { return gtk_window_get_decorated(GTK_WINDOW(w.window)) != 0; });
}
void is_resizable(const AppHandle& app, Invoke& call) {
  query(app, call,
        [](ShellWindow& w) { return gtk_window_get_resizable(GTK_WINDOW(w.window)) != 0; });
}
void is_closable(const AppHandle& app, Invoke& call) {
  query(app, call,
        [](ShellWindow& w) { return gtk_window_get_deletable(GTK_WINDOW(w.window)) != 0; });
}
void is_visible(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) { return gtk_widget_is_visible(w.window) != 0; });
}
void is_enabled(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) { return gtk_widget_get_sensitive(w.window) != 0; });
}
// Requires the window to be resizable as well as maximizable. A window without extras counts as
// maximizable, the same rule internal_toggle_maximize applies.
void is_maximizable(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) {
    auto* e = window_extras(w.window);
    return (!e || e->maximizable) && gtk_window_get_resizable(GTK_WINDOW(w.window));
  });
}
// Without extras the window counts as minimizable.
void is_minimizable(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) {
    auto* e = window_extras(w.window);
    return !e || e->minimizable;
  });
}
void is_always_on_top(const AppHandle& app, Invoke& call) {
  // The window manager's state once the window is shown, the setting before.
  query(app, call, [](ShellWindow& w) {
    auto* e = window_extras(w.window);
    // Only a mapped window has a state the window manager has reported.
    if (gtk_widget_get_mapped(w.window)) return (state_of(w) & GDK_WINDOW_STATE_ABOVE) != 0;
    return e && e->always_on_top;
  });
}

// A window with no title answers an empty string.
void title(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w.window));
    return std::string(t ? t : "");
  });
}

// The desktop's preference, as GTK sees it: a dark theme variant or name.
void theme(const AppHandle& app, Invoke& call) {
  // Dark when the application prefers a dark variant or the theme name ends in "-dark" or ":dark".
  // For example, "Adwaita-dark" and "Adwaita:dark" give "dark", and "Adwaita" gives "light".
  query(app, call, [](ShellWindow& w) {
    GtkSettings* settings = gtk_widget_get_settings(w.window);
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &name, nullptr);
    const bool dark = prefer_dark || (name && g_str_has_suffix(name, "-dark")) ||
                      (name && g_str_has_suffix(name, ":dark"));
    // g_object_get returns a newly allocated copy of the string property, freed here.
    g_free(name);
    return std::string(dark ? "dark" : "light");
  });
}

// Answers null before the window is realized, since there is no GdkWindow to place.
void current_monitor(const AppHandle& app, Invoke& call) {
  query(app, call, [](ShellWindow& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    return gdk ? monitor_of(gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk))
               : Json(nullptr);
  });
}

// Answers null when there is no default display or it has no monitors.
void primary_monitor(const AppHandle&, Invoke& call) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
    monitor = gdk_display_get_monitor(display, 0);  // X11 without a primary output set
  call.responder.resolve(monitor_of(monitor));
}

// Lists monitors in the display's index order. Without a display the answer is an empty array.
void available_monitors(const AppHandle&, Invoke& call) {
  Json out = Json::array();
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i)
    out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  call.responder.resolve(std::move(out));
}

// Both coordinates are required numbers. Each monitor is tested in index order through
// contains_physical with that monitor's scale, and the first match is returned.
void monitor_from_point(const AppHandle& app, Invoke& call) {
  auto x = required_arg<double>(call, "x");
  if (!x) return call.responder.reject(x.error());
  auto y = required_arg<double>(call, "y");
  if (!y) return call.responder.reject(y.error());
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    if (contains_physical(rect_of(geometry), gdk_monitor_get_scale_factor(monitor), *x, *y))
      return call.responder.resolve(monitor_of(monitor));
  }
  (void)app;
  // Null when no monitor contains the point.
  call.responder.resolve(nullptr);
}

// Rejects when there is no display, seat or pointer device. The position is scaled by the monitor
// under the pointer, or by 1 if GDK finds none there.
void cursor_position(const AppHandle&, Invoke& call) {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return call.responder.reject("no pointer device");
  int x = 0, y = 0;
  GdkScreen* screen = nullptr;
  gdk_device_get_position(pointer, &screen, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  call.responder.resolve(
      physical_position(x, y, monitor ? gdk_monitor_get_scale_factor(monitor) : 1));
}

// Does nothing unless the window is resizable and maximizable, but resolves null in every case.
void internal_toggle_maximize(const AppHandle& app, Invoke& call) {
  auto w = window_arg(app, call);
  if (!w) return call.responder.reject(w.error());
  auto* window = GTK_WINDOW((*w)->window);
  auto* extras = window_extras((*w)->window);
  if (gtk_window_get_resizable(window) && (!extras || extras->maximizable)) {
    if (gtk_window_is_maximized(window))
      gtk_window_unmaximize(window);
    else
      gtk_window_maximize(window);
  }
  call.responder.resolve(nullptr);
}

// A window-manager move from the press that the page saw as the start of a drag.
void start_dragging(const AppHandle& app, Invoke& call) {
  // Replays the press recorded in the window's extras: its button, root coordinates and time.
  auto w = window_arg(app, call);
  if (!w) return call.responder.reject(w.error());
  auto* extras = window_extras((*w)->window);
  if (!extras || !extras->pressed)
    return call.responder.reject("start_dragging needs a pressed mouse button");
  gtk_window_begin_move_drag(GTK_WINDOW((*w)->window), static_cast<gint>(extras->button),
                             static_cast<gint>(extras->x_root), static_cast<gint>(extras->y_root),
                             extras->time);
  // The stored press is used up, so a second call without a new press rejects.
  extras->pressed = false;
  call.responder.resolve(nullptr);
}

// Maps each page command name to its handler. The three state checks share has_state with
// different bits.
constexpr PluginCommand table[] = {
    {"plugin:window|get_all_windows", &get_all_windows},
    {"plugin:window|scale_factor", &scale_factor},
    {"plugin:window|inner_position", &inner_position},
    {"plugin:window|outer_position", &outer_position},
    {"plugin:window|inner_size", &inner_size},
    {"plugin:window|outer_size", &outer_size},
    {"plugin:window|is_fullscreen", &has_state<GDK_WINDOW_STATE_FULLSCREEN>},
    {"plugin:window|is_minimized", &has_state<GDK_WINDOW_STATE_ICONIFIED>},
    {"plugin:window|is_maximized", &has_state<GDK_WINDOW_STATE_MAXIMIZED>},
    {"plugin:window|is_focused", &is_focused},
    {"plugin:window|is_decorated", &is_decorated},
    {"plugin:window|is_resizable", &is_resizable},
    {"plugin:window|is_maximizable", &is_maximizable},
    {"plugin:window|is_minimizable", &is_minimizable},
    {"plugin:window|is_closable", &is_closable},
    {"plugin:window|is_visible", &is_visible},
    {"plugin:window|is_enabled", &is_enabled},
    {"plugin:window|title", &title},
    {"plugin:window|current_monitor", &current_monitor},
    {"plugin:window|primary_monitor", &primary_monitor},
    {"plugin:window|monitor_from_point", &monitor_from_point},
    {"plugin:window|available_monitors", &available_monitors},
    {"plugin:window|cursor_position", &cursor_position},
    {"plugin:window|theme", &theme},
    {"plugin:window|is_always_on_top", &is_always_on_top},
    {"plugin:window|internal_toggle_maximize", &internal_toggle_maximize},
    {"plugin:window|start_dragging", &start_dragging},
};

}  // namespace

std::span<const PluginCommand> window_commands() {
  return table;
}

}  // namespace morva_shell::plugins
