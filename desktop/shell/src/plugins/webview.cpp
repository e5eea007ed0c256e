// The web-view commands: which views exist, where they sit in their window,
// and the developer tools toggle.
#include <fmt/format.h>

#include "app_core.hpp"
#include "args.hpp"
#include "geometry.hpp"
#include "plugin_table.hpp"
#include "window.hpp"

namespace morva_shell::plugins {

namespace {

// Each window holds one web view under the window's label.
std::expected<ShellWindow*, std::string> view_arg(const AppHandle& app, const Invoke& call) {
  return labelled_window(*app.core(), call, "label");
}

void get_all_webviews(const AppHandle& app, Invoke& call) {
  Json out = Json::array();
  for (const auto& [label, w] : app.core()->windows)
    if (w.view) out.push_back(Json{{"windowLabel", label}, {"label", label}});
  call.responder.resolve(std::move(out));
}

// Position inside the window's client area.
void webview_position(const AppHandle& app, Invoke& call) {
  auto w = view_arg(app, call);
  if (!w) return call.responder.reject(w.error());
  int x = 0, y = 0;
  GtkWidget* view = GTK_WIDGET((*w)->view);
  // From the window's content, inside the frame GTK draws when nothing composites.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN((*w)->window));
  if (gtk_widget_get_realized(view) && content)
    gtk_widget_translate_coordinates(view, content, 0, 0, &x, &y);
  call.responder.resolve(physical_position(x, y, gtk_widget_get_scale_factor(view)));
}

void webview_size(const AppHandle& app, Invoke& call) {
  auto w = view_arg(app, call);
  if (!w) return call.responder.reject(w.error());
  GtkWidget* view = GTK_WIDGET((*w)->view);
  call.responder.resolve(physical_size(gtk_widget_get_allocated_width(view),
                                       gtk_widget_get_allocated_height(view),
                                       gtk_widget_get_scale_factor(view)));
}

// Opens or closes the inspector where the window's settings allow it.
void internal_toggle_devtools(const AppHandle& app, Invoke& call) {
  auto w = view_arg(app, call);
  if (!w) return call.responder.reject(w.error());
  WebKitSettings* settings = webkit_web_view_get_settings((*w)->view);
  if (!webkit_settings_get_enable_developer_extras(settings))
    return call.responder.resolve(nullptr);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector((*w)->view);
  if (webkit_web_inspector_get_attached_height(inspector) > 0 ||
      webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  call.responder.resolve(nullptr);
}

constexpr PluginCommand table[] = {
    {"plugin:webview|get_all_webviews", &get_all_webviews},
    {"plugin:webview|webview_position", &webview_position},
    {"plugin:webview|webview_size", &webview_size},
    {"plugin:webview|internal_toggle_devtools", &internal_toggle_devtools},
};

}  // namespace

std::span<const PluginCommand> webview_commands() {
  return table;
}

}  // namespace morva_shell::plugins
