#include "accessibility_atspi.hpp"

#include <atspi/atspi-constants.h>
#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace morva_runner::executor::platform::x11 {
namespace {

constexpr const char* accessible_iface = "org.a11y.atspi.Accessible";
constexpr const char* properties_iface = "org.freedesktop.DBus.Properties";
constexpr const char* component_iface = "org.a11y.atspi.Component";
constexpr const char* text_iface = "org.a11y.atspi.Text";
constexpr const char* value_iface = "org.a11y.atspi.Value";
constexpr const char* registry_name = "org.a11y.atspi.Registry";
constexpr const char* root_path = "/org/a11y/atspi/accessible/root";
// Accessibles visited when an application cannot search for the focus itself.
constexpr int walk_limit = 256;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(gpointer o) const {
    if (o) g_object_unref(o);
  }
};
using CancellablePtr = std::unique_ptr<GCancellable, ObjectUnref>;

bool has_state(std::uint64_t states, AtspiStateType state) {
  return (states >> state) & 1U;
}

// AT-SPI role names in the snapshot's vocabulary. Roles not listed keep
// their AT-SPI name; an empty subrole means none.
struct RoleMapping {
  std::string_view atspi;
  std::string_view role;
  std::string_view subrole;
};
constexpr RoleMapping role_table[] = {
    {"frame", "AXWindow", "AXStandardWindow"},
    {"window", "AXWindow", ""},
    {"dialog", "AXWindow", "AXDialog"},
    {"alert", "AXWindow", "AXDialog"},
    {"file chooser", "AXWindow", "AXDialog"},
    {"text", "AXTextField", ""},  // AXTextArea when multi-line
    {"entry", "AXTextField", ""},
    {"password text", "AXTextField", "AXSecureTextField"},
    {"terminal", "AXTextArea", ""},
    {"document text", "AXTextArea", ""},
    {"push button", "AXButton", ""},
    {"toggle button", "AXCheckBox", "AXToggle"},
    {"check box", "AXCheckBox", ""},
    {"radio button", "AXRadioButton", ""},
    {"combo box", "AXComboBox", ""},
    {"spin button", "AXIncrementor", ""},
    {"slider", "AXSlider", ""},
    {"scroll bar", "AXScrollBar", ""},
    {"scroll pane", "AXScrollArea", ""},
    {"menu bar", "AXMenuBar", ""},
    {"menu", "AXMenu", ""},
    {"menu item", "AXMenuItem", ""},
    {"check menu item", "AXMenuItem", ""},
    {"radio menu item", "AXMenuItem", ""},
    {"list", "AXList", ""},
    {"list box", "AXList", ""},
    {"table", "AXTable", ""},
    {"tree", "AXOutline", ""},
    {"tree table", "AXOutline", ""},
    {"table cell", "AXCell", ""},
    {"page tab list", "AXTabGroup", ""},
    {"page tab", "AXRadioButton", "AXTabButton"},
    {"panel", "AXGroup", ""},
    {"filler", "AXGroup", ""},
    {"label", "AXStaticText", ""},
    {"static", "AXStaticText", ""},
    {"image", "AXImage", ""},
    {"icon", "AXImage", ""},
    {"link", "AXLink", ""},
    {"heading", "AXHeading", ""},
    {"progress bar", "AXProgressIndicator", ""},
    {"tool bar", "AXToolbar", ""},
    {"document web", "AXWebArea", ""},
};

const RoleMapping* mapping_of(std::string_view atspi) {
  for (const auto& m : role_table) {
    if (m.atspi == atspi) return &m;
  }
  return nullptr;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Cancels `cancellable` when `timeout` passes before it is destroyed.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, stop, timeout, [] { return false; }) &&
              !stop.stop_requested()) {
            g_cancellable_cancel(cancellable);
          }
        }) {}

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

// A private connection to a message bus, given up after `timeout`.
GDBusConnection* open_bus(const std::string& address, std::chrono::milliseconds timeout) {
  CancellablePtr cancel(g_cancellable_new());
  Watchdog watchdog(cancel.get(), timeout);
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel.get(), &error);
  if (error) g_error_free(error);
  return c;
}

// The accessibility bus as the session bus names it, started on demand as
// toolkits do. A session bus is not launched when there is none.
std::optional<std::string> discover_address(std::chrono::milliseconds timeout) {
  if (auto address = env("AT_SPI_BUS_ADDRESS")) return address;
  auto session = env("DBUS_SESSION_BUS_ADDRESS");
  if (!session) {
    auto runtime = env("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || !std::filesystem::exists(*runtime + "/bus", ec)) return std::nullopt;
    session = "unix:path=" + *runtime + "/bus";
  }
  GDBusConnection* bus = open_bus(*session, timeout);
  if (!bus) return std::nullopt;
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                               "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                               G_DBUS_CALL_FLAGS_NONE,
                                               static_cast<int>(timeout.count()), nullptr, &error));
  if (error) g_error_free(error);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (!address || !*address) return std::nullopt;
  return std::string(address);
}

std::vector<AtspiRef> refs_of(GVariant* reply) {
  std::vector<AtspiRef> out;
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(so))", &iter);
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.push_back({name, path});
  g_variant_iter_free(iter);
  return out;
}

std::optional<std::string> string_of(GVariant* v) {
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(v, nullptr));
}

}  // namespace

std::optional<AttributeValue> atspi_attribute(const AtspiRecord& r, std::string_view name,
                                              std::pair<std::int32_t, std::int32_t> origin) {
  const RoleMapping* mapping = r.role_name ? mapping_of(*r.role_name) : nullptr;
  auto text = [](const std::optional<std::string>& s) -> std::optional<AttributeValue> {
    if (!s) return std::nullopt;
    return TextValue{*s};
  };
  auto state = [&](AtspiStateType s) -> std::optional<AttributeValue> {
    if (!r.states) return std::nullopt;
    return BoolValue{has_state(*r.states, s)};
  };
  if (name == "AXRole") {
    if (!r.role_name) return std::nullopt;
    if (!mapping) return TextValue{*r.role_name};
    if (mapping->role == "AXTextField" && r.states &&
        has_state(*r.states, ATSPI_STATE_MULTI_LINE)) {
      return TextValue{"AXTextArea"};
    }
    return TextValue{std::string(mapping->role)};
  }
  if (name == "AXSubrole") {
    if (!mapping || mapping->subrole.empty()) return std::nullopt;
    return TextValue{std::string(mapping->subrole)};
  }
  if (name == "AXTitle") return text(r.name);
  if (name == "AXDescription") return text(r.description);
  if (name == "AXValue") return text(r.value);
  if (name == "AXEditable") return state(ATSPI_STATE_EDITABLE);
  if (name == "AXEnabled") return state(ATSPI_STATE_ENABLED);
  if (name == "AXFocused") return state(ATSPI_STATE_FOCUSED);
  if (name == "AXPosition" && r.extents) {
    return PointValue{double((*r.extents)[0]) - origin.first,
                      double((*r.extents)[1]) - origin.second};
  }
  if (name == "AXSize" && r.extents) {
    return SizeValue{double((*r.extents)[2]), double((*r.extents)[3])};
  }
  return std::nullopt;
}

// The calls of one look-up: each bounded by the call time-out and by what is
// left of the look-up's budget; a peer that lets one run out is marked
// stalled and not called again meanwhile.
class AtspiBus::Call {
 public:
  Call(AtspiBus& bus, GDBusConnection* c)
      : bus_(bus), c_(c), deadline_(Clock::now() + bus.options_.lookup_budget) {}

  VariantPtr method(const std::string& dest, const std::string& path, const char* iface,
                    const char* method, GVariant* params, const char* reply_type) {
    VariantPtr unused(params ? g_variant_ref_sink(params) : nullptr);
    const auto now = Clock::now();
    if (stalled(dest, now)) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
    const auto timeout = std::min(left, bus_.options_.call_timeout);
    if (timeout.count() <= 0) return nullptr;
    GError* error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        c_, dest.c_str(), path.c_str(), iface, method, unused.get(), G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()), nullptr, &error));
    if (error) {
      if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        bus_.stalled_[dest] = Clock::now();
      }
      failed_ = true;
      g_error_free(error);
    }
    return reply;
  }

  // A property's value, unwrapped from its variant.
  VariantPtr property(const std::string& dest, const std::string& path, const char* iface,
                      const char* name) {
    VariantPtr reply =
        method(dest, path, properties_iface, "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return VariantPtr(value);
  }

  std::optional<std::uint64_t> states(const AtspiRef& o) {
    VariantPtr reply = method(o.bus, o.path, accessible_iface, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    VariantPtr words(g_variant_get_child_value(reply.get(), 0));
    gsize n = 0;
    const auto* w = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &n, 4));
    std::uint64_t bits = 0;
    if (n > 0) bits |= w[0];
    if (n > 1) bits |= std::uint64_t{w[1]} << 32;
    return bits;
  }

  std::vector<AtspiRef> children(const AtspiRef& o) {
    return refs_of(
        method(o.bus, o.path, accessible_iface, "GetChildren", nullptr, "(a(so))").get());
  }

  // Whether the last call failed (and the flag is cleared).
  bool take_failure() { return std::exchange(failed_, false); }

 private:
  bool stalled(const std::string& dest, Clock::time_point now) {
    auto it = bus_.stalled_.find(dest);
    if (it == bus_.stalled_.end()) return false;
    if (now - it->second < bus_.options_.stalled_for) return true;
    bus_.stalled_.erase(it);
    return false;
  }

  AtspiBus& bus_;
  GDBusConnection* c_;
  Clock::time_point deadline_;
  bool failed_ = false;
};

AtspiBus::AtspiBus(AtspiOptions options) : options_(std::move(options)) {}

AtspiBus::~AtspiBus() {
  drop_connection();
}

int AtspiBus::connection_attempts() {
  std::lock_guard lock(mutex_);
  return attempts_;
}

void AtspiBus::drop_connection() {
  if (connection_) g_object_unref(connection_);
  connection_ = nullptr;
  pids_.clear();
  stalled_.clear();
}

GDBusConnection* AtspiBus::connection() {
  if (connection_ && !g_dbus_connection_is_closed(connection_)) return connection_;
  drop_connection();
  const auto now = Clock::now();
  if (failed_at_ && now - *failed_at_ < options_.retry_after) return nullptr;
  ++attempts_;
  const auto address =
      options_.address ? options_.address() : discover_address(options_.call_timeout);
  connection_ = address ? open_bus(*address, options_.call_timeout) : nullptr;
  if (!connection_) {
    failed_at_ = now;
    return nullptr;
  }
  failed_at_.reset();
  return connection_;
}

std::optional<std::string> AtspiBus::find_application(Call& call, std::int32_t pid) {
  VariantPtr apps =
      call.method(registry_name, root_path, accessible_iface, "GetChildren", nullptr, "(a(so))");
  for (const auto& app : refs_of(apps.get())) {
    auto known = pids_.find(app.bus);
    if (known == pids_.end()) {
      VariantPtr reply =
          call.method("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", app.bus.c_str()), "(u)");
      if (!reply) continue;
      guint32 p = 0;
      g_variant_get(reply.get(), "(u)", &p);
      known = pids_.emplace(app.bus, static_cast<std::int32_t>(p)).first;
    }
    if (known->second == pid) return app.bus;
  }
  return std::nullopt;
}

std::optional<AtspiRef> AtspiBus::focused_in(Call& call, const AtspiRef& window) {
  const std::uint64_t focused = std::uint64_t{1} << ATSPI_STATE_FOCUSED;
  call.take_failure();
  VariantPtr reply =
      call.method(window.bus, window.path, "org.a11y.atspi.Collection", "GetMatches",
                  g_variant_new_parsed("(([%i, 0], 1, @a{ss} {}, 1, @ai [], 1, @as [], 1, false), "
                                       "uint32 %u, 1, true)",
                                       static_cast<gint32>(focused),
                                       guint32{ATSPI_Collection_SORT_ORDER_CANONICAL}),
                  "(a(so))");
  if (!call.take_failure()) {
    auto found = refs_of(reply.get());
    if (found.empty()) return std::nullopt;
    return found.front();
  }
  // No search of its own: walk the shown part of the window's tree.
  std::vector<AtspiRef> todo = call.children(window);
  for (int visited = 0; !todo.empty() && visited < walk_limit; ++visited) {
    AtspiRef node = std::move(todo.back());
    todo.pop_back();
    const auto states = call.states(node);
    if (!states || !has_state(*states, ATSPI_STATE_SHOWING)) continue;
    if (has_state(*states, ATSPI_STATE_FOCUSED)) return node;
    auto kids = call.children(node);
    todo.insert(todo.end(), std::make_move_iterator(kids.rbegin()),
                std::make_move_iterator(kids.rend()));
  }
  return std::nullopt;
}

std::optional<AtspiFocus> AtspiBus::focus(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  GDBusConnection* c = connection();
  if (!c) return std::nullopt;
  Call call(*this, c);
  const auto app = find_application(call, pid);
  if (!app) return std::nullopt;
  for (const auto& window : call.children({*app, root_path})) {
    const auto states = call.states(window);
    if (!states || !has_state(*states, ATSPI_STATE_ACTIVE)) continue;
    return AtspiFocus{window, focused_in(call, window)};
  }
  return std::nullopt;
}

AtspiRecord AtspiBus::read(const AtspiRef& o, std::size_t text_chars) {
  std::lock_guard lock(mutex_);
  AtspiRecord r;
  GDBusConnection* c = connection();
  if (!c) return r;
  Call call(*this, c);
  if (VariantPtr v = call.method(o.bus, o.path, accessible_iface, "GetRoleName", nullptr, "(s)")) {
    const gchar* role = nullptr;
    g_variant_get(v.get(), "(&s)", &role);
    r.role_name = role;
  }
  r.states = call.states(o);
  if (VariantPtr all = call.method(o.bus, o.path, properties_iface, "GetAll",
                                   g_variant_new("(s)", accessible_iface), "(a{sv})")) {
    VariantPtr dict(g_variant_get_child_value(all.get(), 0));
    VariantPtr name(g_variant_lookup_value(dict.get(), "Name", G_VARIANT_TYPE_STRING));
    VariantPtr description(
        g_variant_lookup_value(dict.get(), "Description", G_VARIANT_TYPE_STRING));
    r.name = string_of(name.get());
    r.description = string_of(description.get());
  }
  // Only interfaces the accessible lists are asked: toolkits complain
  // about calls to the others.
  std::vector<std::string> interfaces;
  if (VariantPtr v =
          call.method(o.bus, o.path, accessible_iface, "GetInterfaces", nullptr, "(as)")) {
    GVariantIter* iter = nullptr;
    g_variant_get(v.get(), "(as)", &iter);
    const gchar* name = nullptr;
    while (g_variant_iter_next(iter, "&s", &name)) interfaces.emplace_back(name);
    g_variant_iter_free(iter);
  }
  auto has = [&](std::string_view name) {
    return std::ranges::find(interfaces, name) != interfaces.end();
  };
  if (has(component_iface)) {
    if (VariantPtr v =
            call.method(o.bus, o.path, component_iface, "GetExtents",
                        g_variant_new("(u)", guint32{ATSPI_COORD_TYPE_SCREEN}), "((iiii))")) {
      std::array<gint32, 4> e{};
      g_variant_get(v.get(), "((iiii))", &e[0], &e[1], &e[2], &e[3]);
      r.extents = {e[0], e[1], e[2], e[3]};
    }
  }
  // What is typed into a password field stays out of the snapshot.
  if (r.role_name == "password text") return r;
  if (has(text_iface)) {
    VariantPtr count = call.property(o.bus, o.path, text_iface, "CharacterCount");
    if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return r;
    const auto end =
        std::min<gint64>(g_variant_get_int32(count.get()), static_cast<gint64>(text_chars));
    if (VariantPtr v = call.method(o.bus, o.path, text_iface, "GetText",
                                   g_variant_new("(ii)", 0, static_cast<gint32>(end)), "(s)")) {
      const gchar* text = nullptr;
      g_variant_get(v.get(), "(&s)", &text);
      r.value = text;
    }
  } else if (has(value_iface)) {
    VariantPtr value = call.property(o.bus, o.path, value_iface, "CurrentValue");
    if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) {
      r.value = fmt::format("{}", g_variant_get_double(value.get()));
    }
  }
  return r;
}

}  // namespace morva_runner::executor::platform::x11
