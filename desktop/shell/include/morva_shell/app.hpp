// The application: a builder (built-in services, one setup handler, one
// command handler), the build step from a Context, and the run call that
// owns the GTK main loop. AppHandle is the copyable, thread-safe handle that
// commands, tasks and handlers use for state, events, windows and exit.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <morva_shell/context.hpp>
#include <morva_shell/invoke.hpp>
#include <morva_shell/state.hpp>
#include <morva_shell/tray.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morva_shell {

struct AppCore;

enum class Service { shell_access, updater, process };

struct RunEvent {
  enum class Kind { ready, exit_requested, exit };
  Kind kind = Kind::ready;
  int exit_code = 0;
};

class WindowHandle {
 public:
  WindowHandle(std::shared_ptr<AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  [[nodiscard]] const std::string& label() const { return label_; }
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> set_focus() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // A handle with state only: no display, no windows; events and exit are
  // dropped and main-thread work runs inline. For tests of command code.
  [[nodiscard]] static AppHandle detached();

  template <class T>
  bool manage(std::shared_ptr<T> object) const {
    return states().manage(std::move(object));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return states().get<T>();
  }

  // Sends the event to every listener of every window's page.
  void emit(std::string_view event, const Json& payload) const;
  [[nodiscard]] std::optional<WindowHandle> get_window(std::string_view label) const;
  // Asks for the exit: the run handler sees exit_requested, then exit.
  void exit(int status) const;
  // Exits with status 0 and relaunches the process after the final exit.
  void restart() const;
  // Runs fn on the GTK main thread (inline when already there).
  void run_on_main(std::function<void()> fn) const;
  // Main thread only.
  std::expected<void, std::string> add_tray_icon(TrayIconSettings settings) const;

  [[nodiscard]] const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  [[nodiscard]] StateRegistry& states() const;
  std::shared_ptr<AppCore> core_;
};

using SetupHandler = std::function<std::expected<void, std::string>(const AppHandle&)>;
using RunHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  [[nodiscard]] AppHandle handle() const { return AppHandle(core_); }
  // Starts the main loop on the calling thread; ends the process.
  [[noreturn]] void run(RunHandler handler);

 private:
  std::shared_ptr<AppCore> core_;
};

class Builder {
 public:
  Builder& service(Service s);
  Builder& setup(SetupHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  // Opens the display and prepares the web context; the windows come at ready.
  [[nodiscard]] std::expected<App, std::string> build(Context context);

 private:
  std::vector<Service> services_;
  SetupHandler setup_;
  InvokeHandler invoke_;
};

}  // namespace morva_shell
