#include "accessibility_atspi.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace morva_runner::platform::x11 {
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

// A GetState reply as one bit set.
std::optional<std::uint64_t> states_of(GVariant* reply) {
  if (!reply) return std::nullopt;
  VariantPtr words(g_variant_get_child_value(reply, 0));
  gsize n = 0;
  const auto* w = static_cast<const guint32*>(g_variant_get_fixed_array(words.get(), &n, 4));
  std::uint64_t bits = 0;
  if (n > 0) bits |= w[0];
  if (n > 1) bits |= std::uint64_t{w[1]} << 32;
  return bits;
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
  if (name == "AXValue") {
    if (!r.value && r.number) return OtherValue{};
    return text(r.value);
  }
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
  struct Request {
    std::string dest;
    std::string path;
    const char* iface;
    const char* method;
    GVariant* params;  // floating or null; consumed
    const char* reply_type;
  };

  Call(AtspiBus& bus, GDBusConnection* c)
      : bus_(bus),
        c_(c),
        deadline_(Clock::now() + bus.options_.lookup_budget),
        context_(g_main_context_new()) {}
  ~Call() { g_main_context_unref(context_); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Sends every request at once and waits for all the replies, so a batch
  // costs one round trip to a busy application rather than one per call.
  std::vector<VariantPtr> batch(std::vector<Request> requests) {
    struct Slot {
      VariantPtr reply;
      GError* error = nullptr;
      bool done = false;
    };
    std::vector<Slot> slots(requests.size());
    std::size_t waiting = 0;
    g_main_context_push_thread_default(context_);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      Request& r = requests[i];
      VariantPtr params(r.params ? g_variant_ref_sink(r.params) : nullptr);
      const auto now = Clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
      const auto timeout = std::min(left, bus_.options_.call_timeout);
      if (stalled(r.dest, now) || timeout.count() <= 0) {
        failed_ = true;
        continue;
      }
      ++waiting;
      g_dbus_connection_call(
          c_, r.dest.c_str(), r.path.c_str(), r.iface, r.method, params.get(),
          G_VARIANT_TYPE(r.reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
          static_cast<int>(timeout.count()), nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* slot = static_cast<Slot*>(data);
            slot->reply.reset(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &slot->error));
            slot->done = true;
          },
          &slots[i]);
    }
    // Each call ends by its own time-out at the latest.
    for (std::size_t done = 0; done < waiting;) {
      g_main_context_iteration(context_, TRUE);
      done = static_cast<std::size_t>(
          std::ranges::count_if(slots, [](const Slot& s) { return s.done; }));
    }
    g_main_context_pop_thread_default(context_);
    std::vector<VariantPtr> replies;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (GError* error = slots[i].error) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
          bus_.stalled_[requests[i].dest] = Clock::now();
        }
        failed_ = true;
        g_error_free(error);
      }
      replies.push_back(std::move(slots[i].reply));
    }
    return replies;
  }

  static Request matches(const AtspiRef& o, std::uint64_t states, gint32 count, bool traverse);

  VariantPtr method(const std::string& dest, const std::string& path, const char* iface,
                    const char* method, GVariant* params, const char* reply_type) {
    return std::move(batch({{dest, path, iface, method, params, reply_type}}).front());
  }

  std::optional<std::uint64_t> states(const AtspiRef& o) {
    return states_of(method(o.bus, o.path, accessible_iface, "GetState", nullptr, "(au)").get());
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
  GMainContext* context_;  // where the replies of a batch arrive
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
  if (!apps) return std::nullopt;
  const auto listed = refs_of(apps.get());
  // Applications that have left take their entries with them.
  std::erase_if(pids_, [&](const auto& entry) {
    return std::ranges::none_of(listed, [&](const AtspiRef& a) { return a.bus == entry.first; });
  });
  for (const auto& app : listed) {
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

// GetMatches for the accessibles below `o` in all the states of `states`.
AtspiBus::Call::Request AtspiBus::Call::matches(const AtspiRef& o, std::uint64_t states,
                                                gint32 count, bool traverse) {
  return {o.bus,
          o.path,
          "org.a11y.atspi.Collection",
          "GetMatches",
          g_variant_new_parsed("(([%i, %i], 1, @a{ss} {}, 1, @ai [], 1, @as [], 1, false), "
                               "uint32 %u, %i, %b)",
                               static_cast<gint32>(states & 0xFFFFFFFFU),
                               static_cast<gint32>(states >> 32),
                               guint32{ATSPI_Collection_SORT_ORDER_CANONICAL}, count, traverse),
          "(a(so))"};
}

static std::optional<AtspiRef> first_of(GVariant* reply) {
  auto found = refs_of(reply);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// For an application without a search of its own: its active window, by
// the windows' states, and the focused accessible in the shown part of
// that window's tree.
std::pair<std::optional<AtspiRef>, std::optional<AtspiRef>> AtspiBus::walk(Call& call,
                                                                           const AtspiRef& root) {
  const auto windows = call.children(root);
  std::vector<Call::Request> asks;
  for (const auto& w : windows) {
    asks.push_back({w.bus, w.path, accessible_iface, "GetState", nullptr, "(au)"});
  }
  const auto states = call.batch(std::move(asks));
  std::optional<AtspiRef> window;
  for (std::size_t i = 0; i < windows.size() && !window; ++i) {
    const auto bits = states_of(states[i].get());
    if (bits && has_state(*bits, ATSPI_STATE_ACTIVE)) window = windows[i];
  }
  if (!window) return {};
  std::vector<AtspiRef> todo = call.children(*window);
  for (int visited = 0; !todo.empty() && visited < walk_limit; ++visited) {
    AtspiRef node = std::move(todo.back());
    todo.pop_back();
    const auto bits = call.states(node);
    if (!bits || !has_state(*bits, ATSPI_STATE_SHOWING)) continue;
    if (has_state(*bits, ATSPI_STATE_FOCUSED)) return {window, node};
    auto kids = call.children(node);
    todo.insert(todo.end(), std::make_move_iterator(kids.rbegin()),
                std::make_move_iterator(kids.rend()));
  }
  return {window, std::nullopt};
}

std::optional<AtspiFocus> AtspiBus::focus(std::int32_t pid, std::size_t text_chars) {
  std::lock_guard lock(mutex_);
  GDBusConnection* c = connection();
  if (!c) return std::nullopt;
  Call call(*this, c);
  const auto app = find_application(call, pid);
  if (!app) return std::nullopt;
  const AtspiRef root{*app, root_path};
  std::optional<AtspiRef> window, element;
  bool searched = false;
  if (options_.application_search) {
    call.take_failure();
    const auto found =
        call.batch({Call::matches(root, std::uint64_t{1} << ATSPI_STATE_ACTIVE, 0, false),
                    Call::matches(root, std::uint64_t{1} << ATSPI_STATE_FOCUSED, 1, true)});
    searched = !call.take_failure();
    if (searched) {
      window = first_of(found[0].get());
      element = first_of(found[1].get());
    }
  }
  if (!searched) std::tie(window, element) = walk(call, root);
  if (!window) return std::nullopt;
  std::vector<AtspiRef> objects{*window};
  if (element) objects.push_back(*element);
  auto records = read_records(call, objects, text_chars);
  AtspiFocus focus{*window, std::move(records[0]), element, std::nullopt};
  if (element) focus.element_record = std::move(records[1]);
  return focus;
}

std::vector<AtspiRecord> AtspiBus::read_records(Call& call, const std::vector<AtspiRef>& objects,
                                                std::size_t text_chars) {
  constexpr std::size_t per_object = 4;
  std::vector<Call::Request> asks;
  for (const auto& o : objects) {
    asks.push_back({o.bus, o.path, accessible_iface, "GetRoleName", nullptr, "(s)"});
    asks.push_back({o.bus, o.path, accessible_iface, "GetState", nullptr, "(au)"});
    asks.push_back({o.bus, o.path, properties_iface, "GetAll",
                    g_variant_new("(s)", accessible_iface), "(a{sv})"});
    asks.push_back({o.bus, o.path, accessible_iface, "GetInterfaces", nullptr, "(as)"});
  }
  const auto first = call.batch(std::move(asks));

  // What each object is asked next: its extents, its text or its value.
  struct Next {
    bool extents = false;
    bool text = false;
    bool value = false;
  };
  std::vector<AtspiRecord> records(objects.size());
  std::vector<Next> next(objects.size());
  asks.clear();
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const AtspiRef& o = objects[k];
    AtspiRecord& r = records[k];
    const auto* reply = &first[k * per_object];
    if (reply[0]) {
      const gchar* role = nullptr;
      g_variant_get(reply[0].get(), "(&s)", &role);
      r.role_name = role;
    }
    r.states = states_of(reply[1].get());
    if (reply[2]) {
      VariantPtr dict(g_variant_get_child_value(reply[2].get(), 0));
      VariantPtr name(g_variant_lookup_value(dict.get(), "Name", G_VARIANT_TYPE_STRING));
      VariantPtr description(
          g_variant_lookup_value(dict.get(), "Description", G_VARIANT_TYPE_STRING));
      r.name = string_of(name.get());
      r.description = string_of(description.get());
    }
    // Only interfaces the accessible lists are asked: toolkits complain
    // about calls to the others.
    std::vector<std::string> interfaces;
    if (reply[3]) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply[3].get(), "(as)", &iter);
      const gchar* name = nullptr;
      while (g_variant_iter_next(iter, "&s", &name)) interfaces.emplace_back(name);
      g_variant_iter_free(iter);
    }
    auto has = [&](std::string_view name) {
      return std::ranges::find(interfaces, name) != interfaces.end();
    };
    // What is typed into a password field stays out of the snapshot.
    const bool secret = r.role_name == "password text";
    Next& n = next[k];
    n.extents = has(component_iface);
    n.text = !secret && has(text_iface);
    n.value = !secret && !n.text && has(value_iface);
    if (n.extents) {
      asks.push_back({o.bus, o.path, component_iface, "GetExtents",
                      g_variant_new("(u)", guint32{ATSPI_COORD_TYPE_SCREEN}), "((iiii))"});
    }
    // An end past the text is cut to it by the toolkit.
    if (n.text) {
      asks.push_back({o.bus, o.path, text_iface, "GetText",
                      g_variant_new("(ii)", 0, static_cast<gint32>(text_chars)), "(s)"});
    } else if (n.value) {
      asks.push_back({o.bus, o.path, properties_iface, "Get",
                      g_variant_new("(ss)", value_iface, "CurrentValue"), "(v)"});
    }
  }
  const auto second = call.batch(std::move(asks));
  std::size_t at = 0;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    AtspiRecord& r = records[k];
    if (next[k].extents) {
      if (const auto& v = second[at++]) {
        std::array<gint32, 4> e{};
        g_variant_get(v.get(), "((iiii))", &e[0], &e[1], &e[2], &e[3]);
        r.extents = {e[0], e[1], e[2], e[3]};
      }
    }
    if (next[k].text) {
      if (const auto& v = second[at++]) {
        const gchar* t = nullptr;
        g_variant_get(v.get(), "(&s)", &t);
        r.value = t;
      }
    } else if (next[k].value) {
      if (const auto& v = second[at++]) {
        GVariant* inner = nullptr;
        g_variant_get(v.get(), "(v)", &inner);
        VariantPtr current(inner);
        if (g_variant_is_of_type(current.get(), G_VARIANT_TYPE_DOUBLE)) {
          r.number = g_variant_get_double(current.get());
        }
      }
    }
  }
  return records;
}

}  // namespace morva_runner::platform::x11
