/*
 * Reads what a running application exposes on the accessibility bus. A single lazily built Buses
 * value starts a dbus-daemon of its own in a temporary directory and connects to it; on first need
 * it asks that daemon for the accessibility bus address and connects there as well.
 * read_application lists the registry root's children and keeps those whose connection belongs to
 * the given pid or one of its direct children. It then walks each kept tree depth-first, turning
 * every node into an Accessible. Each query goes through call, which maps any failure to a null
 * Variant, so missing data leaves an Accessible's defaults in place.
 */
#include "page_reader.hpp"

#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "session.hpp"

namespace e2e {

namespace fs = std::filesystem;

namespace {

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// One call on the accessibility bus; null when it fails or times out.
Variant call(GDBusConnection* bus, const std::string& name, const std::string& path,
             const char* iface, const char* method, GVariant* args, const char* reply) {
  // The error is cleared and dropped: callers only ever see a null result.
  GError* error = nullptr;
  // The 3000 ms timeout bounds each query, and giving the reply type makes a reply of another
  // shape fail instead of being misread; a floating args variant is consumed by GDBus.
  GVariant* v = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, args,
                                            G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 3000,
                                            nullptr, &error);
  g_clear_error(&error);
  return {v, &g_variant_unref};
}

// The "&s" form borrows the string from the variant, so it is copied into the returned std::string
// while v still holds it; a null Variant gives an empty string.
std::string text_of(const Variant& v) {
  if (!v) return {};
  const gchar* s = nullptr;
  g_variant_get(v.get(), "(&s)", &s);
  return s ? s : "";
}

struct Buses {
  fs::path dir;
  std::string address;
  std::optional<Child> daemon;
  GDBusConnection* session = nullptr;
  GDBusConnection* bus = nullptr;

  // The accessibility bus, started by the session bus when first asked for.
  GDBusConnection* a11y() {
    // Cached after the first success. If GetAddress or the connection fails, bus stays null and
    // the next call tries again; without a session connection it never tries.
    if (bus || !session) return bus;
    auto v = call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                  "(s)");
    if (!v) return nullptr;
    GError* error = nullptr;
    bus = g_dbus_connection_new_for_address_sync(
        text_of(v).c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
    return bus;
  }

  // The runtime directory gets owner-only permissions (0700) before any service is started with it
  // as XDG_RUNTIME_DIR.
  Buses() {
    char tmpl[] = "/tmp/morva-bus-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    address = "unix:path=" + (dir / "bus").string();
    // Services it starts (the accessibility bus) take its environment.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                    "GSETTINGS_BACKEND=memory", "HOME=" + dir.string()};
    daemon.emplace(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address},
        env, dir / "dbus.log");
    // The daemon creates its socket file only once it listens, so its appearance is what is waited
    // for; after ten seconds the constructor throws, and the already built daemon member is then
    // destroyed.
    if (!eventually([&] { return fs::exists(dir / "bus"); }, 10s))
      throw std::runtime_error("the private session bus did not start");
    // This process reads the accessibility bus through the same session bus.
    GError* error = nullptr;
    // On failure session stays null, a11y() then returns null, and read_application returns an
    // empty list.
    session = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_clear_error(&error);
  }
  // Both connections are released before the daemon is killed, and remove_all takes an error_code
  // so the destructor cannot throw.
  ~Buses() {
    if (bus) g_object_unref(bus);
    if (session) g_object_unref(session);
    daemon.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call to bus_env or read_application, which is when the daemon starts; it is
// destroyed at process exit.
Buses& buses() {
  static Buses b;
  return b;
}

constexpr const char* accessible_iface = "org.a11y.atspi.Accessible";

struct Ref {
  std::string name, path;
};

// A property of the accessible's interface `iface`; null when it has none.
Variant property(GDBusConnection* bus, const Ref& r, const char* iface, const char* name) {
  auto v = call(bus, r.name, r.path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", iface, name), "(v)");
  if (!v) return v;
  GVariant* inner = nullptr;
  // The "v" format hands out a new reference to the inner value, which the returned Variant then
  // owns.
  g_variant_get(v.get(), "(v)", &inner);
  return {inner, &g_variant_unref};
}

// One by one: an embedding socket names the embedded tree (the web page)
// only when asked for its child by index.
std::vector<Ref> children(GDBusConnection* bus, const Ref& r) {
  std::vector<Ref> out;
  auto count = property(bus, r, accessible_iface, "ChildCount");
  if (!count || !g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32)) return out;
  for (gint32 i = 0; i < g_variant_get_int32(count.get()); ++i) {
    auto v = call(bus, r.name, r.path, accessible_iface, "GetChildAtIndex", g_variant_new("(i)", i),
                  "((so))");
    // A child that fails to answer is skipped, so the result can be shorter than ChildCount.
    if (!v) continue;
    const gchar *name, *path;
    g_variant_get(v.get(), "((&s&o))", &name, &path);
    out.push_back({name, path});
  }
  return out;
}

void walk(GDBusConnection* bus, const Ref& r, int depth, std::vector<Accessible>& out) {
  // The depth cap bounds recursion on cyclic or very deep trees; a node deeper than 60 is not
  // recorded, and neither is anything below it.
  if (depth > 60) return;
  Accessible node;
  if (auto v = call(bus, r.name, r.path, accessible_iface, "GetRole", nullptr, "(u)")) {
    guint32 role = 0;
    g_variant_get(v.get(), "(u)", &role);
    node.role = static_cast<AtspiRole>(role);
  }
  if (auto v = property(bus, r, accessible_iface, "Name");
      v && g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING))
    node.name = g_variant_get_string(v.get(), nullptr);
  std::vector<std::string> interfaces;
  if (auto v = call(bus, r.name, r.path, accessible_iface, "GetInterfaces", nullptr, "(as)")) {
    GVariantIter* it = nullptr;
    g_variant_get(v.get(), "(as)", &it);
    const gchar* iface;
    while (g_variant_iter_next(it, "&s", &iface)) interfaces.emplace_back(iface);
    g_variant_iter_free(it);
  }
  const auto has = [&](const char* iface) {
    return std::find(interfaces.begin(), interfaces.end(), iface) != interfaces.end();
  };
  // GetState returns the state set as 32-bit words, the first holding bits 0–31 and the second
  // bits 32–63; for example, the words {0, 1} set bit 32 in bits.
  if (auto v = call(bus, r.name, r.path, accessible_iface, "GetState", nullptr, "(au)")) {
    GVariantIter* it = nullptr;
    g_variant_get(v.get(), "(au)", &it);
    std::uint64_t bits = 0;
    guint32 word;
    for (int i = 0; i < 2 && g_variant_iter_next(it, "u", &word); ++i)
      bits |= static_cast<std::uint64_t>(word) << (32 * i);
    g_variant_iter_free(it);
    node.checked = bits & (1ull << ATSPI_STATE_CHECKED);
    node.focused = bits & (1ull << ATSPI_STATE_FOCUSED);
  }
  // Extents are asked for only when the Component interface is listed, in screen coordinates;
  // otherwise the Variant is null and x, y, width and height stay 0.
  if (auto v = has("org.a11y.atspi.Component")
                   ? call(bus, r.name, r.path, "org.a11y.atspi.Component", "GetExtents",
                          g_variant_new("(u)", ATSPI_COORD_TYPE_SCREEN), "((iiii))")
                   : Variant(nullptr, &g_variant_unref))
    g_variant_get(v.get(), "((iiii))", &node.x, &node.y, &node.width, &node.height);
  // GetText(0, count) fetches the whole text: a CharacterCount of 5 gives GetText(0, 5). A count
  // of 0 skips the call and leaves text empty.
  if (has("org.a11y.atspi.Text"))
    if (auto count = property(bus, r, "org.a11y.atspi.Text", "CharacterCount");
        count && g_variant_is_of_type(count.get(), G_VARIANT_TYPE_INT32) &&
        g_variant_get_int32(count.get()) > 0)
      node.text = text_of(call(bus, r.name, r.path, "org.a11y.atspi.Text", "GetText",
                               g_variant_new("(ii)", 0, g_variant_get_int32(count.get())), "(s)"));
  // The node is pushed before its children are walked, so out is in pre-order: each parent
  // precedes its subtree.
  out.push_back(std::move(node));
  for (const auto& child : children(bus, r)) walk(bus, child, depth + 1, out);
}

}  // namespace

// Calling this constructs Buses, which starts the private daemon. Children receive only the bus
// address, runtime directory and settings backend, not the PATH or HOME the daemon itself was
// given.
std::vector<std::string> bus_env() {
  auto& b = buses();
  return {"DBUS_SESSION_BUS_ADDRESS=" + b.address,
          "XDG_RUNTIME_DIR=" + (b.dir / "runtime").string(), "GSETTINGS_BACKEND=memory"};
}

std::vector<Accessible> read_application(pid_t pid) {
  GDBusConnection* bus = buses().a11y();
  std::vector<Accessible> out;
  if (!bus) return out;
  // Only the pid and its direct children are matched, not grandchildren.
  auto owners = children_of(pid);
  owners.push_back(pid);
  for (const auto& app :
       children(bus, {"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    // The bus daemon reports the process id behind each application's unique connection name; an
    // application whose query fails is skipped.
    auto v = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetConnectionUnixProcessID", g_variant_new("(s)", app.name.c_str()), "(u)");
    if (!v) continue;
    guint32 owner = 0;
    g_variant_get(v.get(), "(u)", &owner);
    // Matching applications are walked in registry order, and their nodes are appended one after
    // another into the same list.
    if (std::find(owners.begin(), owners.end(), static_cast<pid_t>(owner)) != owners.end())
      walk(bus, app, 0, out);
  }
  return out;
}

}  // namespace e2e
