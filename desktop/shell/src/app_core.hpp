// The shell's shared application state behind every AppHandle. GTK and
// WebKit members are touched on the main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <morva_shell/app.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace morva_shell {

// Owning reference to a GObject.
template <class T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr(p) {}  // takes the reference
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  GObjectRef(GObjectRef&& o) noexcept : ptr(std::exchange(o.ptr, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& o) noexcept {
    if (this != &o) {
      reset();
      ptr = std::exchange(o.ptr, nullptr);
    }
    return *this;
  }
  ~GObjectRef() { reset(); }
  void reset() {
    if (ptr) g_object_unref(ptr);
    ptr = nullptr;
  }
  T* get() const { return ptr; }
};

struct ShellWindow {
  std::string label;
  GtkWidget* window = nullptr;  // owned by GTK while it lives
  WebKitWebView* view = nullptr;
};

// A page's listener of one event, registered through "plugin:event|listen".
struct EventListener {
  std::string event;
  std::uint64_t id = 0;       // the listener's id, for unlisten
  std::uint64_t handler = 0;  // the page callback that receives the event
};

struct AppCore {
  bool detached = false;
  Context context;
  std::vector<Service> services;
  SetupHandler setup;
  InvokeHandler invoke;
  RunHandler run_handler;
  StateRegistry states;

  GObjectRef<WebKitWebContext> web_context;
  std::map<std::string, ShellWindow, std::less<>> windows;  // main thread only
  // The labels of live windows, for lookups from any thread.
  std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;
  std::vector<GObjectRef<GObject>> tray_icons;
  std::vector<std::string> argv;  // for a relaunch
  std::string executable;         // resolved at start-up: a replacement by rename is relaunched

  // Event listeners by window label; any thread.
  std::mutex listeners_mutex;
  std::map<std::string, std::vector<EventListener>, std::less<>> listeners;
  std::uint64_t next_listener = 1;

  std::atomic<bool> exiting{false};
  std::atomic<bool> restart_requested{false};
  int exit_status = 0;

  [[nodiscard]] bool has_service(Service s) const;
};

// webview.cpp
void create_window(const std::shared_ptr<AppCore>& core, const WindowSettings& settings);
// Main thread: hands the event to the listeners of every window, or of the
// window `only` when given.
void emit_to_pages(AppCore& core, std::string_view event, const Json& payload,
                   std::optional<std::string_view> only = std::nullopt);
void prepare_web_context(const std::shared_ptr<AppCore>& core);
// A new pixbuf holding a copy of the image (caller unrefs).
GdkPixbuf* make_pixbuf(const Image& image);
// A new pixbuf over constant pixels of the program (no copy; caller unrefs).
GdkPixbuf* constant_pixbuf(const IconView& icon);

// app.cpp: a window's destroy handler.
void window_closed(const std::shared_ptr<AppCore>& core, const std::string& label);

// plugins.cpp: a "plugin:" call that passed the origin checks.
void run_plugin_command(const AppHandle& app, Invoke& call);

// tray.cpp
std::expected<GObjectRef<GObject>, std::string> make_tray_icon(const AppHandle& app,
                                                               TrayIconSettings settings);

// scripts.cpp
[[nodiscard]] std::string page_bridge_script(const AppCore& core);
[[nodiscard]] std::string isolated_bridge_script();
// Generated from scripts/isolated.js.
[[nodiscard]] std::string_view isolated_bridge_source();
inline constexpr const char* bridge_world = "morva-bridge";
inline constexpr const char* bridge_handler = "morva";

}  // namespace morva_shell
