// Menus made by the page: a model of items in the resource table, from which
// GTK menus are built whenever one is shown or attached. Activating an item
// sends the page the event "morva://menu-event" with the item's id.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <morva_shell/image.hpp>
#include <optional>
#include <string>
#include <vector>

#include "resources.hpp"

namespace morva_shell::plugins {

enum class ItemKind { menu, submenu, item, check, icon, predefined };

struct MenuNode : Resource {
  ItemKind kind = ItemKind::item;
  ResourceId rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<Image> icon;
  std::string predefined;  // the predefined item's name ("Copy", "Separator", ...)
  std::vector<std::shared_ptr<MenuNode>> items;  // of a menu or submenu
};

inline constexpr const char* menu_event = "morva://menu-event";

// A menu or submenu by id, for a tray or a window.
[[nodiscard]] std::expected<std::shared_ptr<MenuNode>, std::string> menu_by_rid(
    const AppHandle& app, ResourceId rid);
// A new floating GtkMenu (or GtkMenuBar) of the node's items.
[[nodiscard]] GtkWidget* build_gtk_menu(const AppHandle& app, const MenuNode& menu, bool bar);
// Keeps a popped-up menu alive until it closes, then destroys it.
void free_when_closed(GtkWidget* menu);

}  // namespace morva_shell::plugins
