// One X connection with its error bookkeeping: X errors on it are recorded
// (never fatal) and read back with take_error(); a lost connection marks it
// broken instead of exiting the process.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morva_runner::platform::x11 {

// Frees Xlib-allocated memory with XFree.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// Per-connection state of a user (a shared-memory segment, say), destroyed
// before its connection closes.
class Attachment {
 public:
  virtual ~Attachment() = default;
};

class Connection {
 public:
  // Opens `name` (absent: $DISPLAY).
  [[nodiscard]] static std::expected<std::unique_ptr<Connection>, std::string> open(
      const std::optional<std::string>& name);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] Display* get() const { return display_; }
  [[nodiscard]] Window root() const { return DefaultRootWindow(display_); }
  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] bool broken() const { return broken_.load(); }

  // Waits until the server has handled every request sent so far and
  // returns the first X error recorded since the last call, if any.
  [[nodiscard]] std::optional<std::string> sync_error();

  [[nodiscard]] Atom atom(const char* name);

  std::unique_ptr<Attachment> attachment;

 private:
  Connection(Display* display, std::string name);
  static void on_io_error_exit(Display* display, void* self);

  Display* display_;
  std::string name_;
  std::atomic<bool> broken_ = false;
};

// The display's name as a user would recognise it.
[[nodiscard]] std::string display_label(const std::optional<std::string>& name);

// A lazily opened connection shared by several threads: run() holds a lock
// for the whole call and reopens the connection once it is broken.
class SharedConnection {
 public:
  explicit SharedConnection(std::optional<std::string> name) : name_(std::move(name)) {}

  template <typename Fn>
  auto run(Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->broken()) {
      connection_.reset();
      auto opened = Connection::open(name_);
      if (!opened) return std::unexpected(opened.error());
      connection_ = std::move(*opened);
    }
    return fn(*connection_);
  }

  [[nodiscard]] const std::optional<std::string>& name() const { return name_; }

 private:
  std::optional<std::string> name_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
};

// A RandR monitor (or the whole screen without RandR), in root coordinates.
struct Monitor {
  std::uint32_t id = 0;  // the monitor's name atom; 0 for the whole screen
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

// The active monitors; exactly one is marked primary (RandR's primary, else
// the one at the root origin, else the first).
[[nodiscard]] std::expected<std::vector<Monitor>, std::string> list_monitors(Connection& c);

// The primary monitor's origin in root coordinates: global points are root
// coordinates minus this, so the main display's corner is 0, 0.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> main_origin(Connection& c);

}  // namespace morva_runner::platform::x11
