// The menu commands: menus, submenus and items made by the page.
#include <fmt/format.h>

#include <algorithm>

#include "app_core.hpp"
#include "args.hpp"
#include "images.hpp"
#include "menus.hpp"
#include "plugin_table.hpp"
#include "window.hpp"

namespace morva_shell::plugins {

namespace {

// One table serves both directions: kind_name maps a kind to the text the page sees and parse_kind
// maps it back, so a new kind needs only a row here.
constexpr std::pair<ItemKind, std::string_view> kind_names[] = {
    {ItemKind::menu, "Menu"},     {ItemKind::submenu, "Submenu"},
    {ItemKind::item, "MenuItem"}, {ItemKind::check, "Check"},
    {ItemKind::icon, "Icon"},     {ItemKind::predefined, "Predefined"},
};

std::string_view kind_name(ItemKind kind) {
  for (const auto& [k, name] : kind_names)
    if (k == kind) return name;
  // A kind missing from the table is named MenuItem rather than failing.
  return "MenuItem";
}

std::optional<ItemKind> parse_kind(std::string_view name) {
  for (const auto& [k, n] : kind_names)
    if (n == name) return k;
  return std::nullopt;
}

bool is_container(ItemKind k) {
  return k == ItemKind::menu || k == ItemKind::submenu;
}

// The predefined items this shell knows, with their default texts.
constexpr std::pair<std::string_view, std::string_view> predefined_items[] = {
    {"Separator", ""},
    {"Copy", "Copy"},
    {"Cut", "Cut"},
    {"Paste", "Paste"},
    {"SelectAll", "Select All"},
    {"Undo", "Undo"},
    {"Redo", "Redo"},
    {"Minimize", "Minimize"},
    {"Maximize", "Maximize"},
    {"Fullscreen", "Toggle Full Screen"},
    {"CloseWindow", "Close Window"},
    {"Quit", "Quit"},
};

// An item is described to the page as [rid, id, kind name], for example [7, "morva-menu-7",
// "Submenu"].
Json descriptor(const MenuNode& node) {
  return Json::array({node.rid, node.id, kind_name(node.kind)});
}

std::expected<std::shared_ptr<MenuNode>, std::string> node_arg(const AppHandle& app,
                                                               const Invoke& call) {
  return resource_arg<MenuNode>(app, call, "menu item");
}

// [rid, kind] pairs naming existing items.
std::expected<std::vector<std::shared_ptr<MenuNode>>, std::string> items_arg(const AppHandle& app,
                                                                             const Invoke& call,
                                                                             const Json& list) {
  // Each entry may be a bare rid or a [rid, kind] pair, since rid_of reads an array's first
  // element; the kind text is not checked against the node, a top-level menu is refused as a
  // child, and an empty list gives no items.
  if (!list.is_array()) return std::unexpected(bad_arg(call, "items", "expected a list of items"));
  std::vector<std::shared_ptr<MenuNode>> out;
  for (const auto& entry : list) {
    auto rid = rid_of(entry);
    if (!rid) return std::unexpected(bad_arg(call, "items", "expected [rid, kind] pairs"));
    auto node = resources(app).get<MenuNode>(*rid);
    if (!node || node->kind == ItemKind::menu)
      return std::unexpected(fmt::format("menu item resource {} not found", *rid));
    out.push_back(std::move(node));
  }
  return out;
}

bool contains(const MenuNode& menu, const MenuNode* target) {
  // Walks the whole subtree depth first; the recursion ends because insert_items refuses any
  // insertion that would close a loop.
  if (&menu == target) return true;
  return std::any_of(menu.items.begin(), menu.items.end(),
                     [&](const auto& child) { return contains(*child, target); });
}

// Window menu bars follow every change of their menus.
void refresh_window_menus(const AppHandle& app) {
  // Every window with a menu bar is rebuilt from the rid stored on it under morva-menu-rid,
  // whichever menu changed; a rid whose menu is gone leaves the window with no menu bar.
  for (auto& [label, w] : app.core()->windows) {
    auto* extras = w.window ? window_extras(w.window) : nullptr;
    if (!extras || !extras->menubar) continue;
    auto rid = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w.window), "morva-menu-rid"));
    auto menu = resources(app).get<MenuNode>(rid);
    set_window_menubar(w.window, menu ? build_gtk_menu(app, *menu, true) : nullptr);
  }
}

void answer_changed(const AppHandle& app, const Invoke& call, Json value = nullptr) {
  // Menu bars are rebuilt before the call resolves, so a page awaiting the call finds them already
  // updated.
  refresh_window_menus(app);
  call.responder.resolve(std::move(value));
}

void menu_new(const AppHandle& app, Invoke& call) {
  auto kind_text = required_arg<std::string>(call, "kind");
  if (!kind_text) return call.responder.reject(kind_text.error());
  auto kind = parse_kind(*kind_text);
  if (!kind) return call.responder.reject(bad_arg(call, "kind", "unknown kind " + *kind_text));
  const Json* found = find_arg(call, "options");
  // A missing or non-object options argument counts as empty, so every option falls back to its
  // default.
  const Json options = found && found->is_object() ? *found : Json::object();
  auto node = std::make_shared<MenuNode>();
  node->kind = *kind;
  // An option of the wrong type is treated as absent rather than refused.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = options.find(key);
    if (it == options.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  node->text = text_of("text").value_or("");
  node->accelerator = text_of("accelerator");
  if (auto it = options.find("enabled"); it != options.end() && it->is_boolean())
    node->enabled = it->get<bool>();
  if (auto it = options.find("checked"); it != options.end() && it->is_boolean())
    node->checked = it->get<bool>();
  // An icon that fails to read rejects the whole call before the node is stored, so nothing is
  // added to the resource table.
  if (auto it = options.find("icon"); it != options.end() && !it->is_null()) {
    auto icon = image_from_arg(app, *it);
    if (!icon) return call.responder.reject(bad_arg(call, "icon", icon.error()));
    node->icon = std::move(*icon);
  }
  if (*kind == ItemKind::predefined) {
    // A predefined item with no item option becomes a separator; its text defaults to the table's,
    // so SelectAll shows Select All unless the page gave a text.
    auto name = text_of("item").value_or("Separator");
    auto known = std::find_if(std::begin(predefined_items), std::end(predefined_items),
                              [&](const auto& p) { return p.first == name; });
    if (known == std::end(predefined_items))
      return call.responder.reject(bad_arg(call, "item", "unknown predefined item " + name));
    node->predefined = name;
    if (node->text.empty()) node->text = known->second;
  }
  if (auto it = options.find("items"); it != options.end() && !it->is_null()) {
    // Items are accepted only for menus and submenus; for any other kind a non-null items option
    // rejects the call.
    if (!is_container(*kind))
      return call.responder.reject(bad_arg(call, "items", "only menus and submenus hold items"));
    auto items = items_arg(app, call, *it);
    if (!items) return call.responder.reject(items.error());
    node->items = std::move(*items);
  }
  // The node is added before its id is set because the default id is built from the new rid, e.g.
  // rid 12 gives morva-menu-12; the table holds this same shared node, so the later id reaches it.
  node->rid = resources(app).add(node);
  node->id = text_of("id").value_or(fmt::format("morva-menu-{}", node->rid));
  call.responder.resolve(Json::array({node->rid, node->id}));
}

std::shared_ptr<MenuNode> make_node(const AppHandle& app, ItemKind kind, std::string text,
                                    std::vector<std::shared_ptr<MenuNode>> items = {},
                                    std::string predefined = {}) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->text = std::move(text);
  node->items = std::move(items);
  node->predefined = std::move(predefined);
  node->rid = resources(app).add(node);
  node->id = fmt::format("morva-menu-{}", node->rid);
  return node;
}

void create_default(const AppHandle& app, Invoke& call) {
  // Looks up the default text for a name; every name used below is in predefined_items, so known
  // is never the end here.
  auto pre = [&](std::string_view name) {
    auto known = std::find_if(std::begin(predefined_items), std::end(predefined_items),
                              [&](const auto& p) { return p.first == name; });
    return make_node(app, ItemKind::predefined, std::string(known->second), {}, std::string(name));
  };
  // Every call makes fresh nodes, so each default menu has its own items; CloseWindow appears
  // under both File and Window as separate nodes.
  auto file = make_node(app, ItemKind::submenu, "File", {pre("CloseWindow"), pre("Quit")});
  auto edit = make_node(app, ItemKind::submenu, "Edit",
                        {pre("Undo"), pre("Redo"), pre("Separator"), pre("Cut"), pre("Copy"),
                         pre("Paste"), pre("SelectAll")});
  auto view = make_node(app, ItemKind::submenu, "View", {pre("Fullscreen")});
  auto window = make_node(app, ItemKind::submenu, "Window",
                          {pre("Minimize"), pre("Maximize"), pre("Separator"), pre("CloseWindow")});
  // The top level is a menu with empty text holding the four submenus, answered as [rid, id] like
  // new.
  auto menu = make_node(app, ItemKind::menu, "", {file, edit, view, window});
  call.responder.resolve(Json::array({menu->rid, menu->id}));
}

std::expected<std::shared_ptr<MenuNode>, std::string> container_arg(const AppHandle& app,
                                                                    const Invoke& call) {
  auto node = node_arg(app, call);
  // A lookup error passes through unchanged; only a found node of the wrong kind gets the
  // holds-no-items error.
  if (node && !is_container((*node)->kind))
    return std::unexpected(fmt::format("menu item resource {} holds no items", (*node)->rid));
  return node;
}

// Puts the items at `position` (the end when unset), refusing loops.
void insert_items(const AppHandle& app, Invoke& call, std::optional<std::size_t> position) {
  auto menu = container_arg(app, call);
  if (!menu) return call.responder.reject(menu.error());
  const Json* list = find_arg(call, "items");
  if (!list) return call.responder.reject(bad_arg(call, "items", fmt_missing(call, "items")));
  auto items = items_arg(app, call, *list);
  if (!items) return call.responder.reject(items.error());
  // An item that is the menu itself or already holds it would make a loop, so the whole insert is
  // refused before any item is placed.
  for (const auto& item : *items)
    if (contains(*item, menu->get()))
      return call.responder.reject("a menu cannot hold itself or a menu that holds it");
  auto& children = (*menu)->items;
  // A position past the end is clamped, so inserting at 99 into three items appends; prepend
  // passes 0.
  std::size_t at = std::min(position.value_or(children.size()), children.size());
  // All items go in as one block keeping their order; an item already in this menu is added again
  // as a second entry.
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), items->begin(), items->end());
  answer_changed(app, call);
}

void append(const AppHandle& app, Invoke& call) {
  insert_items(app, call, std::nullopt);
}
void prepend(const AppHandle& app, Invoke& call) {
  insert_items(app, call, 0);
}
void insert(const AppHandle& app, Invoke& call) {
  auto position = required_arg<std::size_t>(call, "position");
  if (!position) return call.responder.reject(position.error());
  insert_items(app, call, *position);
}

void remove(const AppHandle& app, Invoke& call) {
  auto menu = container_arg(app, call);
  if (!menu) return call.responder.reject(menu.error());
  const Json* item = find_arg(call, "item");
  auto rid = item ? rid_of(*item) : std::nullopt;
  if (!rid) return call.responder.reject(bad_arg(call, "item", "expected [rid, kind]"));
  auto& children = (*menu)->items;
  auto it =
      std::find_if(children.begin(), children.end(), [&](const auto& c) { return c->rid == *rid; });
  if (it == children.end()) return call.responder.reject("the item is not in this menu");
  children.erase(it);
  answer_changed(app, call);
}

void remove_at(const AppHandle& app, Invoke& call) {
  auto menu = container_arg(app, call);
  if (!menu) return call.responder.reject(menu.error());
  auto position = required_arg<std::size_t>(call, "position");
  if (!position) return call.responder.reject(position.error());
  auto& children = (*menu)->items;
  // A position past the end is not an error: the call resolves with null and no menu bar is
  // rebuilt.
  if (*position >= children.size()) return call.responder.resolve(nullptr);
  // This copy of the pointer keeps the removed node alive so it can still be described after the
  // erase.
  auto removed = children[*position];
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(*position));
  answer_changed(app, call, descriptor(*removed));
}

void items(const AppHandle& app, Invoke& call) {
  auto menu = container_arg(app, call);
  if (!menu) return call.responder.reject(menu.error());
  Json out = Json::array();
  for (const auto& child : (*menu)->items) out.push_back(descriptor(*child));
  call.responder.resolve(std::move(out));
}

// Searches depth first through submenus and returns the first match in child order, since ids
// chosen by the page need not be unique.
const MenuNode* find_by_id(const MenuNode& menu, const std::string& id) {
  for (const auto& child : menu.items) {
    if (child->id == id) return child.get();
    if (const auto* deeper = find_by_id(*child, id)) return deeper;
  }
  return nullptr;
}

void get(const AppHandle& app, Invoke& call) {
  auto menu = container_arg(app, call);
  if (!menu) return call.responder.reject(menu.error());
  auto id = required_arg<std::string>(call, "id");
  if (!id) return call.responder.reject(id.error());
  const auto* found = find_by_id(**menu, *id);
  call.responder.resolve(found ? descriptor(*found) : Json(nullptr));
}

void popup(const AppHandle& app, Invoke& call) {
  auto menu = container_arg(app, call);
  if (!menu) return call.responder.reject(menu.error());
  auto found = labelled_window(*app.core(), call, "window");
  if (!found) return call.responder.reject(found.error());
  ShellWindow* w = *found;
  // A fresh GTK menu is built for each popup and freed once it closes, so later model changes do
  // not reach a popup already open.
  GtkWidget* widget = build_gtk_menu(app, **menu, false);
  free_when_closed(widget);
  gtk_menu_attach_to_widget(GTK_MENU(widget), w->window, nullptr);
  const Json* at = find_arg(call, "at");
  GdkWindow* gdk = gtk_widget_get_window(w->window);
  // With an at object the menu's top-left corner goes to that point of the window, a missing x or
  // y counting as 0; otherwise, or while the window has no GDK window, it opens at the pointer.
  if (at && at->is_object() && gdk) {
    GdkRectangle rect{static_cast<int>(at->value("x", 0.0)), static_cast<int>(at->value("y", 0.0)),
                      1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(widget), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                           GDK_GRAVITY_NORTH_WEST, nullptr);
  } else {
    gtk_menu_popup_at_pointer(GTK_MENU(widget), nullptr);
  }
  call.responder.resolve(nullptr);
}

// Menus of the macOS application menu bar: nothing to do on this desktop.
void no_effect(const AppHandle& app, Invoke& call) {
  auto menu = node_arg(app, call);
  if (!menu) return call.responder.reject(menu.error());
  call.responder.resolve(nullptr);
}

void set_as_window_menu(const AppHandle& app, Invoke& call) {
  auto menu = container_arg(app, call);
  if (!menu) return call.responder.reject(menu.error());
  auto found = labelled_window(*app.core(), call, "window");
  if (!found) return call.responder.reject(found.error());
  ShellWindow* w = *found;
  // The rid is stored on the GTK window so that refresh_window_menus can rebuild this bar after
  // any menu change.
  g_object_set_data(G_OBJECT(w->window), "morva-menu-rid", GUINT_TO_POINTER((*menu)->rid));
  set_window_menubar(w->window, build_gtk_menu(app, **menu, true));
  call.responder.resolve(nullptr);
}

// Reads and writes of one item's field.
template <class T, T MenuNode::*field>
void read_field(const AppHandle& app, Invoke& call) {
  auto node = node_arg(app, call);
  if (!node) return call.responder.reject(node.error());
  // The field is read straight from the node, so for a check item it follows the clicks that
  // on_activate writes back.
  call.responder.resolve(Json((*node).get()->*field));
}

template <class T, T MenuNode::*field>
void write_field(const AppHandle& app, Invoke& call, const char* key) {
  auto node = node_arg(app, call);
  if (!node) return call.responder.reject(node.error());
  auto value = required_arg<T>(call, key);
  if (!value) return call.responder.reject(value.error());
  (*node).get()->*field = std::move(*value);
  answer_changed(app, call);
}

void set_text(const AppHandle& app, Invoke& call) {
  write_field<std::string, &MenuNode::text>(app, call, "text");
}
void set_enabled(const AppHandle& app, Invoke& call) {
  write_field<bool, &MenuNode::enabled>(app, call, "enabled");
}
void set_checked(const AppHandle& app, Invoke& call) {
  write_field<bool, &MenuNode::checked>(app, call, "checked");
}

void set_accelerator(const AppHandle& app, Invoke& call) {
  auto node = node_arg(app, call);
  if (!node) return call.responder.reject(node.error());
  auto accelerator = optional_arg<std::string>(call, "accelerator");
  if (!accelerator) return call.responder.reject(accelerator.error());
  (*node)->accelerator = *accelerator;
  answer_changed(app, call);
}

void set_icon(const AppHandle& app, Invoke& call) {
  auto node = node_arg(app, call);
  if (!node) return call.responder.reject(node.error());
  const Json* icon = find_arg(call, "icon");
  // An absent or null icon removes the current one.
  if (!icon || icon->is_null()) {
    (*node)->icon.reset();
  } else {
    auto image = image_from_arg(app, *icon);
    if (!image) return call.responder.reject(bad_arg(call, "icon", image.error()));
    (*node)->icon = std::move(*image);
  }
  answer_changed(app, call);
}

constexpr PluginCommand table[] = {
    {"plugin:menu|append", &append},
    {"plugin:menu|create_default", &create_default},
    {"plugin:menu|get", &get},
    {"plugin:menu|insert", &insert},
    {"plugin:menu|is_checked", &read_field<bool, &MenuNode::checked>},
    {"plugin:menu|is_enabled", &read_field<bool, &MenuNode::enabled>},
    {"plugin:menu|items", &items},
    {"plugin:menu|new", &menu_new},
    {"plugin:menu|popup", &popup},
    {"plugin:menu|prepend", &prepend},
    {"plugin:menu|remove", &remove},
    {"plugin:menu|remove_at", &remove_at},
    {"plugin:menu|set_accelerator", &set_accelerator},
    {"plugin:menu|set_as_app_menu", &no_effect},
    {"plugin:menu|set_as_help_menu_for_nsapp", &no_effect},
    {"plugin:menu|set_as_window_menu", &set_as_window_menu},
    {"plugin:menu|set_as_windows_menu_for_nsapp", &no_effect},
    {"plugin:menu|set_checked", &set_checked},
    {"plugin:menu|set_enabled", &set_enabled},
    {"plugin:menu|set_icon", &set_icon},
    {"plugin:menu|set_text", &set_text},
    {"plugin:menu|text", &read_field<std::string, &MenuNode::text>},
};

// ---- GTK menus from the model

struct Activation {
  AppHandle app;
  std::string id;
  std::string predefined;
  // The rid lets a click find the live node again, so a check item's state is written back to the
  // model.
  ResourceId rid;
};

// The window a predefined item acts on: the focused one, else any.
ShellWindow* target_window(AppCore& core) {
  // Returns the first active window in iteration order; when none is active, the first one that
  // still has a GTK window.
  ShellWindow* any = nullptr;
  for (auto& [label, w] : core.windows) {
    if (!w.window) continue;
    if (gtk_window_is_active(GTK_WINDOW(w.window))) return &w;
    if (!any) any = &w;
  }
  return any;
}

void run_predefined(const AppHandle& app, const std::string& name) {
  // Quit exits with status 0 and needs no window.
  if (name == "Quit") return app.exit(0);
  auto* w = target_window(*app.core());
  if (!w) return;
  auto* window = GTK_WINDOW(w->window);
  constexpr std::pair<std::string_view, const char*> editing[] = {
      {"Copy", WEBKIT_EDITING_COMMAND_COPY},   {"Cut", WEBKIT_EDITING_COMMAND_CUT},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE}, {"SelectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO},   {"Redo", WEBKIT_EDITING_COMMAND_REDO},
  };
  // Editing items go to the target window's web view and return; without a view they fall through,
  // match none of the window actions below and do nothing.
  for (const auto& [n, command] : editing)
    if (n == name && w->view) return webkit_web_view_execute_editing_command(w->view, command);
  // The window actions toggle: Maximize and Fullscreen read the current state and switch to the
  // other one.
  if (name == "Minimize")
    gtk_window_iconify(window);
  else if (name == "Maximize")
    gtk_window_is_maximized(window) ? gtk_window_unmaximize(window) : gtk_window_maximize(window);
  else if (name == "Fullscreen") {
    auto state = gdk_window_get_state(gtk_widget_get_window(w->window));
    state& GDK_WINDOW_STATE_FULLSCREEN ? gtk_window_unfullscreen(window)
                                       : gtk_window_fullscreen(window);
  } else if (name == "CloseWindow")
    gtk_window_close(window);
}

void on_activate(GtkMenuItem* item, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  // A check item's new state is written to its node before the event goes out, so is_checked
  // matches the screen; a node no longer in the table is skipped.
  if (GTK_IS_CHECK_MENU_ITEM(item))
    if (auto node = resources(a->app).get<MenuNode>(a->rid))
      node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
  // A predefined action runs before the menu event, and the event is emitted for every activated
  // item, predefined or not.
  if (!a->predefined.empty()) run_predefined(a->app, a->predefined);
  a->app.emit(menu_event, Json{{"id", a->id}});
}

GtkWidget* build_item(const AppHandle& app, const MenuNode& node) {
  // A separator ignores text, icon and enablement, and gets no activate handler.
  if (node.kind == ItemKind::predefined && node.predefined == "Separator")
    return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (node.kind == ItemKind::check) {
    // Mnemonic labels take an underscore as the access-key marker, so "_File" shows as File.
    item = gtk_check_menu_item_new_with_mnemonic(node.text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
  } else {
    item = gtk_menu_item_new_with_mnemonic(node.text.c_str());
  }
  gtk_widget_set_sensitive(item, node.enabled);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  // An icon with zero width is treated as none.
  if (node.icon && node.icon->width > 0) {
    // An icon before the text: the label moves into a box with the image.
    GdkPixbuf* full = make_pixbuf(*node.icon);
    // Icons are scaled to 16 by 16 whatever their aspect.
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 16, 16, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    // The label is referenced before removal, which would otherwise drop its last reference; the
    // box takes its own reference when packing, so the extra one is released afterwards.
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(item), label);
    gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(small), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    g_object_unref(label);
    g_object_unref(small);
    gtk_container_add(GTK_CONTAINER(item), box);
  }
  // label still points at the original label after the icon move, so the accelerator reaches it
  // wherever it sits; an accelerator GTK cannot parse yields key 0 and is skipped.
  if (node.accelerator && GTK_IS_ACCEL_LABEL(label)) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(node.accelerator->c_str(), &key, &mods);
    if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
  // Submenus get a recursively built child menu and no activate handler; other items own an
  // Activation that the destroy notifier deletes when the handler is disconnected.
  if (node.kind == ItemKind::submenu) {
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_gtk_menu(app, node, false));
  } else {
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate),
        new Activation{app, node.id, node.predefined, node.rid},
        [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
  }
  return item;
}

}  // namespace

std::expected<std::shared_ptr<MenuNode>, std::string> menu_by_rid(const AppHandle& app,
                                                                  ResourceId rid) {
  auto node = resources(app).get<MenuNode>(rid);
  // Only menus and submenus count; a plain item's rid gets the same not-found error as an unknown
  // rid.
  if (!node || !is_container(node->kind))
    return std::unexpected(fmt::format("menu resource {} not found", rid));
  return node;
}

void free_when_closed(GtkWidget* menu) {
  // Sinking the floating reference gives this code ownership until the idle callback drops it.
  g_object_ref_sink(menu);
  // Destroyed after the activation that closed it has run.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         [](gpointer m) -> gboolean {
                           // Destroying and then unreferencing releases the reference taken by
                           // ref_sink.
                           gtk_widget_destroy(GTK_WIDGET(m));
                           g_object_unref(m);
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
}

GtkWidget* build_gtk_menu(const AppHandle& app, const MenuNode& menu, bool bar) {
  // A bar lays items out in a row for a window's top edge; popups and submenus use a plain menu.
  GtkWidget* shell = bar ? gtk_menu_bar_new() : gtk_menu_new();
  for (const auto& child : menu.items)
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), build_item(app, *child));
  // The items and icon boxes are created hidden, so the whole tree is shown here.
  gtk_widget_show_all(shell);
  return shell;
}

std::span<const PluginCommand> menu_commands() {
  return table;
}

}  // namespace morva_shell::plugins
