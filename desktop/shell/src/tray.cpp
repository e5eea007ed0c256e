// The status-bar icon on GtkStatusIcon: it needs no tray service of its
// own and is shown by any XEmbed system tray.
#include "app_core.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the toolkit's only tray icon.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace morva_shell {

namespace {

// Per-icon state shared by the button handler and every menu item. The status icon owns it through
// the data destroy notify set at the end of make_tray_icon.
struct TrayTarget {
  AppHandle app;
  TrayIconSettings settings;
  GtkWidget* menu = nullptr;
};

// One per menu item: it ties the item's id to its tray. The destroy notify passed with its signal
// connection frees it.
struct MenuTarget {
  TrayTarget* tray;
  std::string id;
};

MouseButton button_of(guint button) {
  switch (button) {
    case 1:
      return MouseButton::left;
    case 2:
      return MouseButton::middle;
    case 3:
      return MouseButton::right;
    default:
      return MouseButton::other;
  }
}

// This one handler receives both presses and releases. GTK sends GDK_2BUTTON_PRESS and
// GDK_3BUTTON_PRESS in addition to the ordinary presses, and those extra events are reported as
// double_click with no button state.
gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* t = static_cast<TrayTarget*>(data);
  TrayIconEvent ev;
  if (event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS) {
    ev.kind = TrayIconEvent::Kind::double_click;
  } else {
    ev.kind = TrayIconEvent::Kind::click;
    ev.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::up : ButtonState::down;
  }
  ev.button = button_of(event->button);
  if (t->settings.on_icon_event) t->settings.on_icon_event(t->app, ev);
  // The menu opens from the right button, as trays on this desktop expect.
  if (event->type == GDK_BUTTON_PRESS && event->button == 3 && t->menu)
    gtk_menu_popup_at_pointer(GTK_MENU(t->menu), reinterpret_cast<GdkEvent*>(event));
  // FALSE lets other handlers and default processing see the event too.
  return FALSE;
}

}  // namespace

std::expected<GObjectRef<GObject>, std::string> make_tray_icon(const AppHandle& app,
                                                               TrayIconSettings settings) {
  // The pixel buffer must hold exactly width × height × 4 bytes; a 16×16 icon needs 1024. The
  // product is formed in size_t.
  if (settings.icon.width <= 0 || settings.icon.height <= 0 ||
      settings.icon.rgba.size() !=
          static_cast<std::size_t>(settings.icon.width) * settings.icon.height * 4)
    return std::unexpected("the tray icon image is empty or malformed");
  // Menu events report only the item's id, so an empty id would be indistinguishable.
  for (const auto& item : settings.menu.items)
    if (item.id.empty()) return std::unexpected("a menu item has no id");

  // Allocated only after validation passes, so the early returns leak nothing.
  auto* target = new TrayTarget{app, std::move(settings), nullptr};
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : target->settings.menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(entry, item.enabled);
    // The destroy notify frees this item's MenuTarget when the handler is disconnected.
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* m = static_cast<MenuTarget*>(data);
          if (m->tray->settings.on_menu_event) m->tray->settings.on_menu_event(m->tray->app, m->id);
        }),
        new MenuTarget{target, item.id},
        [](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  // ref_sink takes ownership of the floating menu; the icon's data destroy notify drops that
  // reference.
  target->menu = GTK_WIDGET(g_object_ref_sink(menu));

  GdkPixbuf* pixbuf = make_pixbuf(target->settings.icon);
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  // Only this function's reference is dropped once the icon has been created from the pixbuf.
  g_object_unref(pixbuf);
  gtk_status_icon_set_tooltip_text(icon, target->settings.tooltip.c_str());
  gtk_status_icon_set_visible(icon, TRUE);
  g_signal_connect(icon, "button-press-event", G_CALLBACK(on_button), target);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(on_button), target);
  // Tying the TrayTarget to the icon's lifetime means it and the menu are freed when the last
  // reference to the returned icon goes.
  g_object_set_data_full(G_OBJECT(icon), "morva-tray", target, [](gpointer data) {
    auto* t = static_cast<TrayTarget*>(data);
    if (t->menu) g_object_unref(t->menu);
    delete t;
  });
  return GObjectRef<GObject>(G_OBJECT(icon));
}

}  // namespace morva_shell
