#include "app/startup.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <glob.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <morva_runner/log/log.hpp>
#include <morva_runner/platform/x11.hpp>
#include <morva_runner/runtime/child_environment.hpp>
#include <morva_runner/runtime/runtime.hpp>
#include <morva_shell/partial_updates.hpp>
#include <morva_shell/updater.hpp>
#include <optional>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "local_terminal/local_terminal_state.hpp"
#include "runner/runner_state.hpp"
#include "sleep_prevention/sleep_prevention.hpp"
#include "tray/tray.hpp"

namespace morva_desktop::app {

namespace {

constexpr std::size_t context_stack_size = 8 * 1024 * 1024;

struct ContextJob {
  const assets::AssetTable* table;
  std::optional<morva_shell::Context> context;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "morva-context");
  try {
    auto built = build_context(*job->table);
    if (built) job->context = std::move(*built);
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(nullptr);
  _exit(101);
}

// The context is made on a thread of its own with an 8 MiB stack; the main
// thread waits for it.
morva_shell::Context make_context(const assets::AssetTable& table) {
  ContextJob job{&table, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fail("the generated application context failed during its creation");
  return std::move(*job.context);
}

// The signal that asked for the exit, or 0; and the application it asks,
// known once built (the loop that delivers the signals runs only then).
std::atomic<int> exit_signal{0};
std::optional<morva_shell::AppHandle> signal_target;

gboolean on_exit_signal(gpointer data) {
  int none = 0;
  exit_signal.compare_exchange_strong(none, GPOINTER_TO_INT(data));
  if (signal_target) signal_target->exit(0);
  return G_SOURCE_CONTINUE;
}

// Interrupt, terminate and hang-up are exit requests, handled on the main
// loop (GLib's own handler only wakes it), so they take the exit path with
// its clean-up instead of leaving the keep-awake child behind.
void watch_exit_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    g_unix_signal_add(sig, on_exit_signal, GINT_TO_POINTER(sig));
}

// True when a DRI render node can be opened, that is when the web engine
// has a GPU to share DMA-BUF buffers with.
bool has_render_node() {
  glob_t nodes{};
  bool usable = false;
  if (::glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0) {
    for (std::size_t i = 0; i < nodes.gl_pathc && !usable; ++i) {
      const int fd = ::open(nodes.gl_pathv[i], O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        usable = true;
        ::close(fd);
      }
    }
  }
  ::globfree(&nodes);
  return usable;
}

// Rendering in software, the engine's DMA-BUF renderer only adds start-up
// work (0.77 s against 0.97 s to the first load here); with a GPU it is the
// faster path, so it is left on. A value the user set always wins. Runs
// before any thread exists: setenv is not safe beside readers.
void choose_renderer() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  if (!has_render_node()) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

// Without a session bus address every new bus connection of the toolkit
// and of the web engine runs `dbus-launch --autolaunch` again (one of them
// on the way to starting the web process). Looked up once here and handed
// on, it costs that only once. Before any thread exists, as setenv must.
void share_session_bus() {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("DISPLAY")) return;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 0);
  g_free(address);
  if (error) g_error_free(error);
}

}  // namespace

std::expected<void, std::string> setup(const morva_shell::AppHandle& app,
                                       const std::shared_ptr<morva_runner::runtime::Runtime>& rt) {
  // One computer-use platform serves every hosted runner and the status probe.
  std::shared_ptr<morva_runner::platform::ComputerPlatform> computer =
      morva_runner::platform::make_x11_platform();
  app.manage(runner::RunnerState::create(rt, std::move(computer)));
  app.manage(std::make_shared<sleep_prevention::SleepPreventionState>());
  auto terminals = local_terminal::LocalTerminalState::create();
  auto manager = terminals->manager();
  app.manage(terminals);
  rt->spawn([app, manager]() { return local_terminal::forward_events(app, manager); });
  return tray::setup(app);
}

void on_run_event(const morva_shell::AppHandle& app, const morva_shell::RunEvent& event) {
  if (event.kind != morva_shell::RunEvent::Kind::exit) return;
  morva_shell::remove_partial_updates();
  bool clean = true;
  if (auto sleep = app.state<sleep_prevention::SleepPreventionState>()) clean = sleep->cleanup();
  // A signal's exit request ends with status 0 once cleaned up; a failed
  // clean-up ends the usual way for that signal (128 + its number).
  if (const int sig = exit_signal.load(); !clean && sig != 0) {
    std::fflush(nullptr);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }
}

void run(const assets::AssetTable& table, std::string_view page_query,
         const std::function<void(morva_shell::Context&)>& adjust) {
  // What is set below is for this process and its web processes (which the
  // engine starts from our environment); terminals, commands and helpers
  // get the environment the program was started with.
  morva_runner::runtime::keep_child_environment();
  choose_renderer();
  share_session_bus();
  // What an update cut short by a crash or a kill left beside us.
  if (auto executable = morva_shell::current_executable())
    morva_shell::remove_stale_updates(*executable);
  watch_exit_signals();
  morva_runner::log::init_from_env();
  // The runtime shared by the asynchronous commands and the tasks of the
  // host; it lives as long as the process.
  static auto rt = std::make_shared<morva_runner::runtime::Runtime>();

  morva_shell::Builder builder;
  builder.service(morva_shell::Service::shell_access)
      .service(morva_shell::Service::updater)
      .service(morva_shell::Service::process)
      .setup([](const morva_shell::AppHandle& app) { return setup(app, rt); })
      .invoke_handler(CommandDispatcher(rt));

  auto context = make_context(table);
  if (!page_query.empty()) {
    for (auto& window : context.windows) window.url += "?" + std::string(page_query);
  }
  if (adjust) adjust(context);
  auto app = builder.build(std::move(context));
  if (!app) fail("error while building the Morva application: " + app.error());
  signal_target = app->handle();
  app->run(on_run_event);
}

}  // namespace morva_desktop::app
