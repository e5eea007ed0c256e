#include "accessibility_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <fstream>
#include <sstream>

namespace morva_runner::platform::x11 {

// The focus look-up of one snapshot, shared by the system-wide element and
// the application element read from it, so the bus is asked once.
struct FocusLookup {
  std::optional<std::int32_t> pid;
  std::optional<AtspiFocus> focus;
};

struct X11Element final : Element {
  enum class Kind { system_wide, application, window, accessible };
  X11Element(Kind k, Window w) : kind(k), window(w) {}
  Kind kind;
  Window window;  // the active window for every kind but system_wide
  std::shared_ptr<FocusLookup> lookup;
  // The window kind: the window's accessible, when the bus has it. The
  // accessible kind: the accessible, its window and its process. Both are
  // read once, when found.
  std::optional<AtspiRef> object;
  AtspiRecord record;
  std::optional<AtspiRef> object_window;
  AtspiRecord window_record;
  std::int32_t pid = 0;
};

namespace {

std::unique_ptr<X11Element> make_element(X11Element::Kind kind, Window window) {
  return std::make_unique<X11Element>(kind, window);
}

// One property as raw items; nothing when it is missing or of another type.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  XPtr<unsigned char> data;
};

std::optional<Property> get_property(Connection& c, Window w, Atom name, Atom type) {
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const int rc = XGetWindowProperty(c.get(), w, name, 0, 1 << 16, False, type, &p.type, &p.format,
                                    &p.count, &after, &data);
  p.data.reset(data);
  if (c.sync_error() || rc != Success || !p.data || p.type != type || p.count == 0) {
    return std::nullopt;
  }
  return p;
}

std::optional<unsigned long> get_cardinal(Connection& c, Window w, const char* name, Atom type) {
  auto p = get_property(c, w, c.atom(name), type);
  if (!p || p->format != 32) return std::nullopt;
  return reinterpret_cast<const unsigned long*>(p->data.get())[0];  // format 32 items are longs
}

bool window_exists(Connection& c, Window w) {
  XWindowAttributes attrs{};
  const Status ok = XGetWindowAttributes(c.get(), w, &attrs);
  return !c.sync_error() && ok;
}

// The active window: the window manager's _NET_ACTIVE_WINDOW (None or the
// root when it has none active), else the top-level window that holds the
// input focus.
std::optional<Window> active_window(Connection& c) {
  if (auto w = get_cardinal(c, c.root(), "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
    if (*w == None || *w == c.root()) return std::nullopt;
    if (window_exists(c, *w)) return static_cast<Window>(*w);
  }
  Window focus = None;
  int revert = 0;
  XGetInputFocus(c.get(), &focus, &revert);
  if (c.sync_error() || focus == None || focus == PointerRoot || focus == c.root()) {
    return std::nullopt;
  }
  for (Window w = focus;;) {
    Window root = None, parent = None, *children = nullptr;
    unsigned n = 0;
    const Status ok = XQueryTree(c.get(), w, &root, &parent, &children, &n);
    if (children) XFree(children);
    if (c.sync_error() || !ok) return std::nullopt;
    if (parent == root || parent == None) return w;
    w = parent;
  }
}

std::optional<std::int32_t> window_pid(Connection& c, Window w) {
  auto pid = get_cardinal(c, w, "_NET_WM_PID", XA_CARDINAL);
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFF) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

std::optional<std::string> window_title(Connection& c, Window w) {
  if (auto p = get_property(c, w, c.atom("_NET_WM_NAME"), c.atom("UTF8_STRING"));
      p && p->format == 8) {
    return std::string(reinterpret_cast<const char*>(p->data.get()), p->count);
  }
  XTextProperty prop{};
  const Status ok = XGetWMName(c.get(), w, &prop);
  XPtr<unsigned char> value(prop.value);
  if (c.sync_error() || !ok || !prop.value) return std::nullopt;
  char** list = nullptr;
  int count = 0;
  std::optional<std::string> title;
  if (Xutf8TextPropertyToTextList(c.get(), &prop, &list, &count) >= Success && list) {
    if (count > 0 && list[0]) title = list[0];
    XFreeStringList(list);
  }
  return title;
}

// The window's first (preferred) _NET_WM_WINDOW_TYPE.
std::optional<Atom> window_type(Connection& c, Window w) {
  auto p = get_property(c, w, c.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM);
  if (!p || p->format != 32) return std::nullopt;
  return reinterpret_cast<const unsigned long*>(p->data.get())[0];
}

std::optional<std::string> window_subrole(Connection& c, Window w) {
  const auto type = window_type(c, w);
  if (!type) return std::nullopt;
  if (type == c.atom("_NET_WM_WINDOW_TYPE_NORMAL")) return "AXStandardWindow";
  if (type == c.atom("_NET_WM_WINDOW_TYPE_DIALOG")) return "AXDialog";
  return std::nullopt;
}

// The window's top-left corner in global points, or its size.
std::optional<AttributeValue> window_geometry(Connection& c, Window w, bool position) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(c.get(), w, &attrs) || c.sync_error()) return std::nullopt;
  if (!position) return SizeValue{double(attrs.width), double(attrs.height)};
  int x = 0, y = 0;
  Window child = None;
  if (!XTranslateCoordinates(c.get(), w, c.root(), 0, 0, &x, &y, &child) || c.sync_error()) {
    return std::nullopt;
  }
  const auto [ox, oy] = main_origin(c);
  return PointValue{double(x) - ox, double(y) - oy};
}

}  // namespace

X11Accessibility::X11Accessibility(std::optional<std::string> name, AtspiOptions options)
    : connection_(std::move(name)), atspi_(std::move(options)) {}

ElementPtr X11Accessibility::system_wide() {
  auto ok = connection_.run([](Connection&) -> std::expected<void, std::string> { return {}; });
  if (!ok) return nullptr;
  auto system = make_element(X11Element::Kind::system_wide, None);
  system->lookup = std::make_shared<FocusLookup>();
  return system;
}

const std::optional<AtspiFocus>& X11Accessibility::focus_of(FocusLookup& lookup, std::int32_t pid) {
  if (lookup.pid != pid) {
    lookup.pid = pid;
    lookup.focus = atspi_.focus(pid, text_chars);
  }
  return lookup.focus;
}

std::optional<AttributeValue> X11Accessibility::accessible_attribute(const X11Element& e,
                                                                     std::string_view name) {
  if (e.kind == X11Element::Kind::accessible &&
      (name == "AXWindow" || name == "AXTopLevelUIElement")) {
    auto window = make_element(X11Element::Kind::window, e.window);
    window->object = e.object_window;
    window->record = e.window_record;
    return ElementPtr(std::move(window));
  }
  std::pair<std::int32_t, std::int32_t> origin{0, 0};
  if (name == "AXPosition") {
    auto o = connection_.run(
        [](Connection& c) -> std::expected<std::pair<std::int32_t, std::int32_t>, std::string> {
          return main_origin(c);
        });
    if (!o) return std::nullopt;
    origin = *o;
  }
  return atspi_attribute(e.record, name, origin);
}

std::optional<AttributeValue> X11Accessibility::attribute(const Element& element,
                                                          std::string_view name) {
  const auto* e = dynamic_cast<const X11Element*>(&element);
  if (!e) return std::nullopt;
  using Kind = X11Element::Kind;
  if (e->object) return accessible_attribute(*e, name);

  // The window that is active now, with its process, or the element's own.
  auto active =
      [&](Connection& c) -> std::optional<std::pair<Window, std::optional<std::int32_t>>> {
    std::optional<Window> w;
    if (e->kind == Kind::system_wide) {
      w = active_window(c);
    } else if (window_exists(c, e->window)) {
      w = e->window;
    }
    if (!w) return std::nullopt;
    return std::pair{*w, window_pid(c, *w)};
  };
  const bool focus_query =
      (e->kind == Kind::system_wide && name == "AXFocusedUIElement") ||
      (e->kind == Kind::application && (name == "AXFocusedWindow" || name == "AXMainWindow"));
  if (focus_query) {
    auto found = connection_.run(
        [&](Connection& c)
            -> std::expected<std::optional<std::pair<Window, std::optional<std::int32_t>>>,
                             std::string> { return active(c); });
    if (!found || !*found) return std::nullopt;
    const auto [window, pid] = **found;
    const std::optional<AtspiFocus> none;
    const auto& focus = pid && e->lookup ? focus_of(*e->lookup, *pid) : none;
    if (e->kind == Kind::system_wide) {
      if (!focus || !focus->element) return std::nullopt;
      auto accessible = make_element(Kind::accessible, window);
      accessible->object = focus->element;
      accessible->record = *focus->element_record;
      accessible->object_window = focus->window;
      accessible->window_record = focus->window_record;
      accessible->pid = *pid;
      return ElementPtr(std::move(accessible));
    }
    auto win = make_element(Kind::window, window);
    // A window the bus could not describe is described from X.
    if (focus && focus->window_record.role_name) {
      win->object = focus->window;
      win->record = focus->window_record;
    }
    return ElementPtr(std::move(win));
  }

  auto result = connection_.run(
      [&](Connection& c) -> std::expected<std::optional<AttributeValue>, std::string> {
        switch (e->kind) {
          case Kind::system_wide:
            if (name == "AXFocusedApplication") {
              if (auto w = active_window(c)) {
                auto app = make_element(Kind::application, *w);
                app->lookup = e->lookup;
                return ElementPtr(std::move(app));
              }
            }
            return std::nullopt;
          case Kind::application:
            if (!window_exists(c, e->window)) return std::nullopt;
            if (name == "AXTitle") {
              if (auto pid = window_pid(c, e->window)) {
                if (auto n = process_name(*pid)) return TextValue{*n};
              }
            }
            return std::nullopt;
          case Kind::window:
            if (name == "AXTitle") {
              if (auto t = window_title(c, e->window)) return TextValue{*t};
            } else if (name == "AXRole") {
              if (window_exists(c, e->window)) return TextValue{"AXWindow"};
            } else if (name == "AXSubrole") {
              if (auto s = window_subrole(c, e->window)) return TextValue{*s};
            } else if (name == "AXPosition" || name == "AXSize") {
              return window_geometry(c, e->window, name == "AXPosition");
            }
            return std::nullopt;
          case Kind::accessible:
            return std::nullopt;
        }
        return std::nullopt;
      });
  if (!result) return std::nullopt;
  return std::move(*result);
}

std::optional<std::int32_t> X11Accessibility::element_pid(const Element& element) {
  const auto* e = dynamic_cast<const X11Element*>(&element);
  if (!e || e->kind == X11Element::Kind::system_wide) return std::nullopt;
  if (e->kind == X11Element::Kind::accessible) return e->pid;
  auto pid = connection_.run(
      [&](Connection& c) -> std::expected<std::optional<std::int32_t>, std::string> {
        return window_pid(c, e->window);
      });
  return pid ? *pid : std::nullopt;
}

std::optional<WorkspaceApp> X11Accessibility::frontmost_application() {
  auto pid =
      connection_.run([](Connection& c) -> std::expected<std::optional<std::int32_t>, std::string> {
        auto w = active_window(c);
        if (!w) return std::nullopt;
        return window_pid(c, *w);
      });
  if (!pid || !*pid) return std::nullopt;
  WorkspaceApp app;
  app.pid = **pid;
  app.localized_name = process_name(app.pid);
  return app;
}

std::optional<bool> X11Accessibility::desktop_in_front() {
  auto in_front = connection_.run([](Connection& c) -> std::expected<bool, std::string> {
    const auto w = active_window(c);
    return !w || window_type(c, *w) == c.atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  });
  if (!in_front) return std::nullopt;
  return *in_front;
}

std::optional<std::string> X11Accessibility::process_name(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm", std::ios::binary);
  std::string name;
  if (!comm || !std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace morva_runner::platform::x11
