#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <morva_runner/log/log.hpp>
#include <morva_runner/runtime/process.hpp>

#include "app_core.hpp"

namespace morva_shell {
namespace log = morva_runner::log;

bool AppCore::has_service(Service s) const {
  return std::find(services.begin(), services.end(), s) != services.end();
}

namespace {

std::vector<std::string> own_argv() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Where this program was started from, read once: after a replacement by
// rename, /proc/self/exe names the old, deleted file.
std::string own_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// Starts the program anew as a process of its own; this one then ends, so
// the new one inherits neither its image nor its children.
void relaunch(AppCore& core) {
  if (core.executable.empty() || core.argv.empty()) {
    log::error("morva_shell", "relaunch failed: the executable is unknown");
    return;
  }
  // The name it was started by stays argv[0]: without an identifier GTK
  // takes the program name and the window class from it.
  namespace runtime = morva_runner::runtime;
  runtime::ProcessOptions options;
  options.program = core.executable;
  options.arg0 = core.argv.front();
  options.args.assign(core.argv.begin() + 1, core.argv.end());
  options.stdin_mode = runtime::Stdio::inherit;
  options.stdout_mode = runtime::Stdio::inherit;
  options.stderr_mode = runtime::Stdio::inherit;
  auto child = runtime::Process::spawn(options);
  if (!child) {
    log::error("morva_shell", "relaunch of {} failed: {}", core.executable, child.error());
    return;
  }
  child->detach();
}

// g_main_context_invoke runs fn inline when the caller owns the main context.
void invoke_on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void deliver(AppCore& core, const AppHandle& app, RunEvent event) {
  if (!core.run_handler) return;
  try {
    core.run_handler(app, event);
  } catch (const std::exception& e) {
    log::error("morva_shell", "run event handler failed: {}", e.what());
  }
}

void begin_exit(const std::shared_ptr<AppCore>& core, int status) {
  if (core->exiting.exchange(true)) return;
  AppHandle app(core);
  core->exit_status = status;
  deliver(*core, app, {RunEvent::Kind::exit_requested, status});
  deliver(*core, app, {RunEvent::Kind::exit, status});
  gtk_main_quit();
}

[[noreturn]] void finish_process(AppCore& core) {
  // The shell's own clean-up: icons and windows go before the relaunch.
  core.tray_icons.clear();
  for (auto& [label, w] : core.windows)
    if (w.window) gtk_widget_destroy(w.window);
  core.windows.clear();
  std::fflush(nullptr);
  if (core.restart_requested) relaunch(core);
  // Worker threads may still run: skip static destructors.
  _exit(core.exit_status);
}

}  // namespace

Builder& Builder::service(Service s) {
  services_.push_back(s);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

std::expected<App, std::string> Builder::build(Context context) {
  // The identifier names the program to the desktop: the windows' class and
  // the themed icon are those of its desktop entry, whatever name started it.
  // GTK's start-up derives a class from the name: ours is set after it.
  if (!context.identifier.empty()) g_set_prgname(context.identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  if (!context.identifier.empty()) {
    gdk_set_program_class(context.identifier.c_str());
    gtk_window_set_default_icon_name(context.identifier.c_str());
  }
  if (!context.assets) return std::unexpected("the context has no asset provider");
  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->services = services_;
  core->setup = std::move(setup_);
  core->invoke = std::move(invoke_);
  core->argv = own_argv();
  core->executable = own_executable();
  prepare_web_context(core);
  return App(core);
}

void App::run(RunHandler handler) {
  core_->run_handler = std::move(handler);
  auto* boxed = new std::shared_ptr<AppCore>(core_);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto core = *static_cast<std::shared_ptr<AppCore>*>(data);
        AppHandle app(core);
        for (const auto& w : core->context.windows)
          if (w.create) create_window(core, w);
        if (core->setup) {
          auto done = core->setup(app);
          if (!done) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         done.error().c_str());
            std::fflush(nullptr);
            _exit(101);
          }
        }
        deliver(*core, app, {RunEvent::Kind::ready, 0});
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::shared_ptr<AppCore>*>(data); });
  gtk_main();
  finish_process(*core_);
}

AppHandle AppHandle::detached() {
  auto core = std::make_shared<AppCore>();
  core->detached = true;
  return AppHandle(core);
}

StateRegistry& AppHandle::states() const {
  return core_->states;
}

void AppHandle::run_on_main(std::function<void()> fn) const {
  if (core_->detached) {
    fn();
    return;
  }
  invoke_on_main(std::move(fn));
}

void AppHandle::emit(std::string_view event, const Json& payload) const {
  if (core_->detached) return;
  auto core = core_;
  invoke_on_main(
      [core, event = std::string(event), payload] { emit_to_pages(*core, event, payload); });
}

std::optional<WindowHandle> AppHandle::get_window(std::string_view label) const {
  std::optional<WindowHandle> found;
  std::lock_guard lock(core_->labels_mutex);
  if (core_->labels.contains(label)) found.emplace(core_, std::string(label));
  return found;
}

void AppHandle::exit(int status) const {
  if (core_->detached) return;
  auto core = core_;
  invoke_on_main([core, status] { begin_exit(core, status); });
}

void AppHandle::restart() const {
  if (core_->detached) return;
  core_->restart_requested = true;
  exit(0);
}

std::expected<void, std::string> AppHandle::add_tray_icon(TrayIconSettings settings) const {
  if (core_->detached) return std::unexpected("no display");
  auto icon = make_tray_icon(*this, std::move(settings));
  if (!icon) return std::unexpected(icon.error());
  core_->tray_icons.push_back(std::move(*icon));
  return {};
}

namespace {
std::expected<void, std::string> with_window(const std::shared_ptr<AppCore>& core,
                                             const std::string& label, void (*action)(GtkWindow*)) {
  if (core->detached) return std::unexpected("no display");
  invoke_on_main([core, label, action] {
    auto it = core->windows.find(label);
    if (it != core->windows.end() && it->second.window) action(GTK_WINDOW(it->second.window));
  });
  return {};
}
}  // namespace

std::expected<void, std::string> WindowHandle::show() const {
  return with_window(core_, label_, [](GtkWindow* w) {
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
  });
}

std::expected<void, std::string> WindowHandle::set_focus() const {
  return with_window(core_, label_, [](GtkWindow* w) {
    gtk_window_present_with_time(w, gtk_get_current_event_time());
  });
}

// Closing the last window ends the application through the same exit path.
void window_closed(const std::shared_ptr<AppCore>& core, const std::string& label) {
  {
    std::lock_guard lock(core->labels_mutex);
    core->labels.erase(label);
  }
  if (core->exiting) return;  // finish_process is tearing the windows down
  core->windows.erase(label);
  if (core->windows.empty()) begin_exit(core, 0);
}

}  // namespace morva_shell
