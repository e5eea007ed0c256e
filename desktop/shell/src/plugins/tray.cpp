// The status-bar icon commands: GtkStatusIcons made by the page. They live in
// the resource table, apart from the host's own icon, which no command reaches.
#include <fmt/format.h>

#include "app_core.hpp"
#include "args.hpp"
#include "images.hpp"
#include "menus.hpp"
#include "plugin_table.hpp"

// GtkStatusIcon is deprecated in GTK 3 but is the toolkit's only tray icon.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace morva_shell::plugins {

namespace {

// Event name sent to the page for every button press and release on any tray icon made here.
inline constexpr const char* tray_event = "morva://tray-event";

// One page-made tray icon as kept in the resource table. The destructor hides the icon, so closing
// the resource also takes it off the status bar.
struct TrayResource : Resource {
  // The page-facing id: the "id" option, or "morva-tray-<rid>" when that is absent or not a
  // string. Uniqueness is not checked.
  std::string id;
  GObjectRef<GtkStatusIcon> icon;
  // The rid of a menu resource, checked when set but looked up again on every popup, so a menu
  // closed later only stops the popup from appearing.
  std::optional<ResourceId> menu;
  // Decides whether button 1 opens the menu. Button 3 always opens it and button 2 never does.
  bool menu_on_left_click = true;
  std::optional<std::string> temp_dir;
  ~TrayResource() override {
    if (icon.get()) gtk_status_icon_set_visible(icon.get(), FALSE);
  }
};

// Uses GDK button numbers: 1 is "Left", 2 is "Middle", and every other number, including buttons
// above 3, is reported as "Right".
const char* button_name(guint button) {
  switch (button) {
    case 1:
      return "Left";
    case 2:
      return "Middle";
    default:
      return "Right";
  }
}

// Returns without a popup when no menu is set or its rid no longer resolves. Otherwise it builds a
// fresh GTK menu each time, hands it to free_when_closed, and places it at the pointer using the
// triggering event.
void popup_menu(const AppHandle& app, const TrayResource& tray, GdkEvent* event) {
  if (!tray.menu) return;
  auto menu = menu_by_rid(app, *tray.menu);
  if (!menu) return;
  GtkWidget* widget = build_gtk_menu(app, **menu, false);
  free_when_closed(widget);
  gtk_menu_popup_at_pointer(GTK_MENU(widget), event);
}

// The signal handlers hold the icon's id, not the resource: a closed icon is
// gone. The application is held weakly, as the icon lives in its table.
struct TrayRef {
  std::weak_ptr<AppCore> core;
  ResourceId rid;
};

// Connected to both press and release, so one click emits a "Down" and an "Up" event. Returning
// FALSE lets GTK's own handling continue. If the application or the icon's resource is gone, it
// does nothing.
gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* ref = static_cast<TrayRef*>(data);
  auto core = ref->core.lock();
  if (!core) return FALSE;
  const AppHandle app(core);
  auto tray = resources(app).get<TrayResource>(ref->rid);
  if (!tray) return FALSE;
  // GDK sends a plain GDK_BUTTON_PRESS before each GDK_2BUTTON_PRESS, so a double click reaches
  // the page as Click Down, Click Up, Click Down, DoubleClick Down, Click Up.
  const bool twice = event->type == GDK_2BUTTON_PRESS || event->type == GDK_3BUTTON_PRESS;
  app.emit(tray_event, Json{{"id", tray->id},
                            {"type", twice ? "DoubleClick" : "Click"},
                            {"button", button_name(event->button)},
                            {"buttonState", event->type == GDK_BUTTON_RELEASE ? "Up" : "Down"},
                            {"position", {{"x", event->x_root}, {"y", event->y_root}}}});
  // The menu opens only on a plain press, never on a release or on the extra double- or
  // triple-press events.
  const bool wants_menu = event->button == 3 || (event->button == 1 && tray->menu_on_left_click);
  if (event->type == GDK_BUTTON_PRESS && wants_menu)
    popup_menu(app, *tray, reinterpret_cast<GdkEvent*>(event));
  return FALSE;
}

// A 16x16 RGBA image filled with zero, which makes it fully transparent. The caller owns the
// returned reference.
GdkPixbuf* blank_icon() {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(p, 0);
  return p;
}

// Chooses the image in this order: the given value, then the context's default window icon when
// the value is null or absent, then a blank image. Each branch yields a reference owned here,
// released once the status icon holds the pixbuf. A bad image returns before the icon is touched.
std::expected<void, std::string> set_icon_from(const AppHandle& app, TrayResource& tray,
                                               const Json* value) {
  GdkPixbuf* pixbuf = nullptr;
  if (value && !value->is_null()) {
    auto image = image_from_arg(app, *value);
    if (!image) return std::unexpected(image.error());
    pixbuf = make_pixbuf(*image);
  } else if (const auto& fallback = app.core()->context.default_window_icon) {
    pixbuf = constant_pixbuf(*fallback);
  } else {
    pixbuf = blank_icon();
  }
  gtk_status_icon_set_from_pixbuf(tray.icon.get(), pixbuf);
  g_object_unref(pixbuf);
  return {};
}

// A null or absent value gives an empty optional, which means "no menu". Otherwise the value must
// be a rid that resolves to a live menu.
std::expected<std::optional<ResourceId>, std::string> menu_from(const AppHandle& app,
                                                                const Json* value) {
  if (!value || value->is_null()) return std::optional<ResourceId>();
  auto rid = rid_of(*value);
  if (!rid) return std::unexpected("expected a menu as [rid, kind]");
  auto menu = menu_by_rid(app, *rid);
  if (!menu) return std::unexpected(menu.error());
  return std::optional<ResourceId>((*menu)->rid);
}

// Validates the icon and the menu before anything is added to the table, so a rejected call leaves
// no resource behind. A missing or non-object "options" is treated as an empty object, so every
// default applies.
void tray_new(const AppHandle& app, Invoke& call) {
  const Json* found = find_arg(call, "options");
  const Json options = found && found->is_object() ? *found : Json::object();
  auto tray = std::make_shared<TrayResource>();
  tray->icon = GObjectRef<GtkStatusIcon>(gtk_status_icon_new());
  auto get = [&](const char* key) -> const Json* {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &*it;
  };
  if (auto done = set_icon_from(app, *tray, get("icon")); !done)
    return call.responder.reject(bad_arg(call, "icon", done.error()));
  auto menu = menu_from(app, get("menu"));
  if (!menu) return call.responder.reject(bad_arg(call, "menu", menu.error()));
  tray->menu = *menu;
  if (const Json* v = get("tooltip"); v && v->is_string())
    gtk_status_icon_set_tooltip_text(tray->icon.get(), v->get<std::string>().c_str());
  if (const Json* v = get("title"); v && v->is_string())
    gtk_status_icon_set_title(tray->icon.get(), v->get<std::string>().c_str());
  if (const Json* v = get("showMenuOnLeftClick"); v && v->is_boolean())
    tray->menu_on_left_click = v->get<bool>();
  if (const Json* v = get("tempDirPath"); v && v->is_string())
    tray->temp_dir = v->get<std::string>();
  // The default id needs the rid, so the id is set only after the resource is added.
  const ResourceId rid = resources(app).add(tray);
  const Json* id = get("id");
  tray->id = id && id->is_string() ? id->get<std::string>() : fmt::format("morva-tray-{}", rid);
  // Each signal gets its own heap TrayRef, deleted by the destroy notify when GLib drops that
  // handler.
  for (const char* signal : {"button-press-event", "button-release-event"})
    g_signal_connect_data(
        tray->icon.get(), signal, G_CALLBACK(on_button), new TrayRef{app.core(), rid},
        [](gpointer data, GClosure*) { delete static_cast<TrayRef*>(data); }, GConnectFlags(0));
  gtk_status_icon_set_visible(tray->icon.get(), TRUE);
  // Answers [rid, id] so the page can address the icon either way.
  call.responder.resolve(Json::array({rid, tray->id}));
}

// Scans the whole table and skips resources that are not trays. If two trays share an id, the
// first one for_each visits wins.
std::optional<ResourceId> rid_by_id(const AppHandle& app, const std::string& id) {
  std::optional<ResourceId> found;
  resources(app).for_each([&](ResourceId rid, const std::shared_ptr<Resource>& r) {
    auto* tray = dynamic_cast<const TrayResource*>(r.get());
    if (!found && tray && tray->id == id) found = rid;
  });
  return found;
}

void get_by_id(const AppHandle& app, Invoke& call) {
  auto id = required_arg<std::string>(call, "id");
  if (!id) return call.responder.reject(id.error());
  auto rid = rid_by_id(app, *id);
  // Answers null when no tray has that id.
  call.responder.resolve(rid ? Json(*rid) : Json(nullptr));
}

void remove_by_id(const AppHandle& app, Invoke& call) {
  auto id = required_arg<std::string>(call, "id");
  if (!id) return call.responder.reject(id.error());
  // An unknown id is not an error: the call resolves null either way.
  if (auto rid = rid_by_id(app, *id)) resources(app).close(*rid);
  call.responder.resolve(nullptr);
}

std::expected<std::shared_ptr<TrayResource>, std::string> tray_arg(const AppHandle& app,
                                                                   const Invoke& call) {
  return resource_arg<TrayResource>(app, call, "tray icon");
}

// One setter: finds the icon, then applies the argument under `key`.
template <class F>
void with_tray(const AppHandle& app, Invoke& call, F&& apply) {
  // Rejects when the call names no live tray icon. Otherwise the setter's own error, or null, is
  // the answer.
  auto tray = tray_arg(app, call);
  if (!tray) return call.responder.reject(tray.error());
  auto done = apply(**tray);
  if (!done) return call.responder.reject(done.error());
  call.responder.resolve(nullptr);
}

using Done = std::expected<void, std::string>;

template <class T>
std::expected<std::optional<T>, std::string> opt(const Invoke& call, const char* key) {
  return optional_arg<T>(call, key);
}

// A null or absent "icon" falls back to the default or blank image, as at creation.
void set_icon(const AppHandle& app, Invoke& call) {
  with_tray(app, call, [&](TrayResource& t) -> Done {
    auto done = set_icon_from(app, t, find_arg(call, "icon"));
    if (!done) return std::unexpected(bad_arg(call, "icon", done.error()));
    return {};
  });
}

// A null menu clears it. A bad menu rejects and keeps the current one.
void set_menu(const AppHandle& app, Invoke& call) {
  with_tray(app, call, [&](TrayResource& t) -> Done {
    auto menu = menu_from(app, find_arg(call, "menu"));
    if (!menu) return std::unexpected(bad_arg(call, "menu", menu.error()));
    t.menu = *menu;
    return {};
  });
}

// A text setter: null clears the text.
template <void (*Apply)(GtkStatusIcon*, const gchar*)>
void set_text(const AppHandle& app, Invoke& call, const char* key) {
  // A null or absent value passes nullptr, which clears the text. A value of the wrong type
  // rejects.
  with_tray(app, call, [&](TrayResource& t) -> Done {
    auto text = opt<std::string>(call, key);
    if (!text) return std::unexpected(text.error());
    Apply(t.icon.get(), *text ? (*text)->c_str() : nullptr);
    return {};
  });
}

void set_tooltip(const AppHandle& app, Invoke& call) {
  set_text<&gtk_status_icon_set_tooltip_text>(app, call, "tooltip");
}
// Null is turned into an empty title before it reaches GTK.
void set_title_text(GtkStatusIcon* icon, const gchar* title) {
  gtk_status_icon_set_title(icon, title ? title : "");
}
void set_title(const AppHandle& app, Invoke& call) {
  set_text<&set_title_text>(app, call, "title");
}

// A boolean setter.
template <class F>
void set_flag(const AppHandle& app, Invoke& call, const char* key, F&& apply) {
  // The flag is required, so a missing or non-boolean value rejects without changing the icon.
  with_tray(app, call, [&](TrayResource& t) -> Done {
    auto flag = required_arg<bool>(call, key);
    if (!flag) return std::unexpected(flag.error());
    apply(t, *flag);
    return {};
  });
}

void set_visible(const AppHandle& app, Invoke& call) {
  set_flag(app, call, "visible",
           [](TrayResource& t, bool v) { gtk_status_icon_set_visible(t.icon.get(), v); });
}
void set_show_menu_on_left_click(const AppHandle& app, Invoke& call) {
  set_flag(app, call, "onLeft", [](TrayResource& t, bool v) { t.menu_on_left_click = v; });
}
// Template icons are a macOS notion: the flag is checked and has no effect.
void set_icon_as_template(const AppHandle& app, Invoke& call) {
  // The argument is still validated as a required boolean, so a malformed call rejects as the
  // other setters do.
  set_flag(app, call, "asTemplate", [](TrayResource&, bool) {});
}

void set_temp_dir_path(const AppHandle& app, Invoke& call) {
  with_tray(app, call, [&](TrayResource& t) -> Done {
    auto path = opt<std::string>(call, "path");
    if (!path) return std::unexpected(path.error());
    t.temp_dir = *path;
    return {};
  });
}

// Maps each page command name to its handler.
constexpr PluginCommand table[] = {
    {"plugin:tray|get_by_id", &get_by_id},
    {"plugin:tray|new", &tray_new},
    {"plugin:tray|remove_by_id", &remove_by_id},
    {"plugin:tray|set_icon", &set_icon},
    {"plugin:tray|set_icon_as_template", &set_icon_as_template},
    {"plugin:tray|set_menu", &set_menu},
    {"plugin:tray|set_show_menu_on_left_click", &set_show_menu_on_left_click},
    {"plugin:tray|set_temp_dir_path", &set_temp_dir_path},
    {"plugin:tray|set_title", &set_title},
    {"plugin:tray|set_tooltip", &set_tooltip},
    {"plugin:tray|set_visible", &set_visible},
};

}  // namespace

std::span<const PluginCommand> tray_commands() {
  return table;
}

}  // namespace morva_shell::plugins
