#include "connection_x11.hpp"

#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

namespace morva_runner::platform::x11 {
namespace {

// X error handlers are process-wide. Ours record errors on our own
// connections and hand errors on any other connection (a toolkit's) to the
// handlers that were installed before.
std::mutex g_errors_mutex;

// Never destroyed: a connection held by a static object may close after
// the other statics are gone.
template <typename T>
class NoDestroy {
 public:
  NoDestroy() : value_() {}
  ~NoDestroy() {}
  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

std::map<Display*, std::string>& recorded_errors() {
  static NoDestroy<std::map<Display*, std::string>> errors;
  return errors.get();
}
XErrorHandler g_previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_errors_mutex);
    auto it = recorded_errors().find(display);
    if (it != recorded_errors().end()) {
      if (it->second.empty()) {
        char text[256] = {};
        XGetErrorText(display, event->error_code, text, sizeof text);
        it->second = fmt::format("X error: {} (request {}.{})", text, event->request_code,
                                 event->minor_code);
      }
      return 0;
    }
    previous = g_previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

// Xlib's default I/O error handler exits the process; ours returns for our
// connections, which then count as broken (see on_io_error_exit).
XIOErrorHandler g_previous_io_handler = nullptr;

int on_x_io_error(Display* display) {
  XIOErrorHandler previous = nullptr;
  {
    std::lock_guard lock(g_errors_mutex);
    if (recorded_errors().contains(display)) return 0;
    previous = g_previous_io_handler;
  }
  return previous ? previous(display) : 0;
}

void install_error_handler() {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  std::lock_guard lock(g_errors_mutex);
  // Put ours back in front if a toolkit replaced it since.
  const XErrorHandler previous = XSetErrorHandler(on_x_error);
  if (previous != on_x_error) g_previous_handler = previous;
  const XIOErrorHandler previous_io = XSetIOErrorHandler(on_x_io_error);
  if (previous_io != on_x_io_error) g_previous_io_handler = previous_io;
}

}  // namespace

std::string display_label(const std::optional<std::string>& name) {
  if (name) return *name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(
    const std::optional<std::string>& name) {
  const std::string label = display_label(name);
  if (label.empty()) return std::unexpected("cannot open X display: DISPLAY is not set");
  install_error_handler();
  Display* display = XOpenDisplay(label.c_str());
  if (!display) return std::unexpected(fmt::format("cannot open X display \"{}\"", label));
  return std::unique_ptr<Connection>(new Connection(display, label));
}

Connection::Connection(Display* display, std::string name)
    : display_(display), name_(std::move(name)) {
  {
    std::lock_guard lock(g_errors_mutex);
    recorded_errors()[display_];
  }
  XSetIOErrorExitHandler(display_, &Connection::on_io_error_exit, this);
}

Connection::~Connection() {
  attachment.reset();
  XCloseDisplay(display_);
  std::lock_guard lock(g_errors_mutex);
  recorded_errors().erase(display_);
}

// Called instead of exit() when the connection is lost; returning leaves
// the display unusable but the process alive.
void Connection::on_io_error_exit(Display*, void* self) {
  static_cast<Connection*>(self)->broken_ = true;
}

std::optional<std::string> Connection::sync_error() {
  if (broken()) return fmt::format("connection to X display \"{}\" lost", name_);
  XSync(display_, False);
  if (broken()) return fmt::format("connection to X display \"{}\" lost", name_);
  std::lock_guard lock(g_errors_mutex);
  std::string& recorded = recorded_errors()[display_];
  if (recorded.empty()) return std::nullopt;
  return std::exchange(recorded, std::string());
}

Atom Connection::atom(const char* name) {
  return XInternAtom(display_, name, False);
}

std::expected<std::vector<Monitor>, std::string> list_monitors(Connection& c) {
  Display* d = c.get();
  std::vector<Monitor> monitors;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  const bool randr15 = XRRQueryExtension(d, &event_base, &error_base) &&
                       XRRQueryVersion(d, &major, &minor) &&
                       (major > 1 || (major == 1 && minor >= 5));
  if (randr15) {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d, c.root(), True, &count);
    for (int i = 0; i < count; ++i) {
      if (info[i].width <= 0 || info[i].height <= 0) continue;
      monitors.push_back({static_cast<std::uint32_t>(info[i].name), info[i].x, info[i].y,
                          static_cast<std::uint32_t>(info[i].width),
                          static_cast<std::uint32_t>(info[i].height), info[i].primary != 0});
    }
    if (info) XRRFreeMonitors(info);
  }
  if (monitors.empty()) {
    const int screen = DefaultScreen(d);
    monitors.push_back({0, 0, 0, static_cast<std::uint32_t>(DisplayWidth(d, screen)),
                        static_cast<std::uint32_t>(DisplayHeight(d, screen)), true});
  }
  if (auto error = c.sync_error()) return std::unexpected("list X monitors: " + *error);

  auto main = std::find_if(monitors.begin(), monitors.end(), [](auto& m) { return m.primary; });
  if (main == monitors.end()) {
    main = std::find_if(monitors.begin(), monitors.end(),
                        [](auto& m) { return m.x == 0 && m.y == 0; });
  }
  if (main == monitors.end()) main = monitors.begin();
  for (auto& m : monitors) m.primary = &m == &*main;
  return monitors;
}

std::pair<std::int32_t, std::int32_t> main_origin(Connection& c) {
  auto monitors = list_monitors(c);
  if (!monitors) return {0, 0};
  for (const Monitor& m : *monitors) {
    if (m.primary) return {m.x, m.y};
  }
  return {0, 0};
}

}  // namespace morva_runner::platform::x11
