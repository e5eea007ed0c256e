// The self-updater's page commands. Each call runs on a thread of its own
// (network and disk block) and answers through its responder. The update
// found by "check" is kept per application, so that "download", "install"
// and "download_and_install" act on what the page was shown; "download"
// keeps the verified file for "install".
//
// "check" answers null, or {"version", "currentVersion", "date", "notes"}.
// The download commands take {"onEvent": <page callback id>}, which receives
// {"event": "Started", "data": {"contentLength": n | null}},
// {"event": "Progress", "data": {"chunkLength": n}} and {"event": "Finished"}.
#include <fmt/format.h>

#include <morva_shell/scheme.hpp>
#include <morva_shell/updater.hpp>
#include <mutex>
#include <system_error>
#include <thread>

#include "plugins/args.hpp"
#include "plugins/plugin_table.hpp"

namespace morva_shell::plugins {

namespace {

// One per application; operations run one at a time.
struct UpdaterSession {
  std::mutex mutex;
  std::optional<std::expected<Updater, std::string>> updater;  // made on first use
  std::optional<Update> offered;
  std::optional<DownloadedUpdate> downloaded;

  // The updater from the context's settings, the package version and the
  // executable resolved at start-up.
  const std::expected<Updater, std::string>& get(const AppCore& core) {
    if (!updater) updater = make(core);
    return *updater;
  }

 private:
  static std::expected<Updater, std::string> make(const AppCore& core) {
    auto found = core.context.components.find("updater");
    if (found == core.context.components.end())
      return std::unexpected("check failed: the updater has no settings");
    auto settings = UpdaterSettings::from_json(found->second);
    if (!settings) return std::unexpected("check failed: " + settings.error());
    if (core.executable.empty())
      return std::unexpected("check failed: the running executable is unknown");
    return Updater(std::move(*settings), core.context.package.version, core.executable);
  }
};

std::shared_ptr<UpdaterSession> session_of(const AppHandle& app) {
  static std::mutex creating;
  std::lock_guard lock(creating);
  if (auto s = app.state<UpdaterSession>()) return s;
  auto s = std::make_shared<UpdaterSession>();
  app.manage(s);
  return s;
}

using Body = std::function<std::expected<Json, std::string>(UpdaterSession&, const Updater&)>;

// Runs body off the calling thread with the session locked.
void run_detached(const AppHandle& app, const Invoke& call, Body body) {
  try {
    std::thread([app, responder = call.responder, body = std::move(body)] {
      auto session = session_of(app);
      std::lock_guard lock(session->mutex);
      const auto& updater = session->get(*app.core());
      if (!updater) return responder.respond(std::unexpected(updater.error()));
      responder.respond(body(*session, *updater));
    }).detach();
  } catch (const std::system_error& e) {
    call.responder.respond(std::unexpected(fmt::format("the updater cannot start: {}", e.what())));
  }
}

// Hands each download event to the page callback `onEvent` of the calling
// window, while that window shows the application's own pages.
DownloadEventSink page_sink(const AppHandle& app, const std::string& label,
                            std::optional<std::uint64_t> callback) {
  if (!callback) return [](const DownloadEvent&) {};
  return [app, label, id = *callback](const DownloadEvent& event) {
    std::string script =
        fmt::format("window.__MORVA_INTERNALS__&&window.__MORVA_INTERNALS__.runCallback({},{});",
                    id, to_json(event).dump());
    app.run_on_main([core = app.core(), label, script = std::move(script)] {
      auto w = core->windows.find(label);
      if (w == core->windows.end() || !w->second.view) return;
      const char* uri = webkit_web_view_get_uri(w->second.view);
      const std::string origin(app_origin);
      if (!uri || !(uri == origin || std::string_view(uri).starts_with(origin + "/"))) return;
      webkit_web_view_evaluate_javascript(w->second.view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  };
}

std::optional<std::uint64_t> callback_of(const Invoke& call) {
  auto id = required_arg<std::uint64_t>(call, "onEvent");
  return id ? std::optional(*id) : std::nullopt;
}

void check(const AppHandle& app, Invoke& call) {
  run_detached(app, call, [app](UpdaterSession& s, const Updater& updater) -> Outcome {
    auto found = updater.check();
    if (!found) return std::unexpected(found.error());
    s.downloaded.reset();
    s.offered = std::move(*found);
    if (!s.offered) return Json(nullptr);
    Json out = to_json(*s.offered);
    out["currentVersion"] = app.core()->context.package.version.to_string();
    return out;
  });
}

void download(const AppHandle& app, Invoke& call) {
  auto sink = page_sink(app, call.window_label, callback_of(call));
  run_detached(app, call, [sink](UpdaterSession& s, const Updater& updater) -> Outcome {
    if (!s.offered) return std::unexpected("download failed: no update has been checked");
    s.downloaded.reset();
    auto file = updater.download(*s.offered, sink);
    if (!file) return std::unexpected(file.error());
    s.downloaded = std::move(*file);
    return Json(nullptr);
  });
}

void install(const AppHandle& app, Invoke& call) {
  run_detached(app, call, [](UpdaterSession& s, const Updater& updater) -> Outcome {
    if (!s.downloaded) return std::unexpected("install failed: no update has been downloaded");
    DownloadedUpdate file = std::move(*s.downloaded);
    s.downloaded.reset();
    auto done = updater.install(std::move(file));
    if (!done) return std::unexpected(done.error());
    s.offered.reset();
    return Json(nullptr);
  });
}

void download_and_install(const AppHandle& app, Invoke& call) {
  auto sink = page_sink(app, call.window_label, callback_of(call));
  run_detached(app, call, [sink](UpdaterSession& s, const Updater& updater) -> Outcome {
    if (!s.offered) return std::unexpected("download failed: no update has been checked");
    s.downloaded.reset();
    auto done = updater.download_and_install(*s.offered, sink);
    if (!done) return std::unexpected(done.error());
    s.offered.reset();
    return Json(nullptr);
  });
}

constexpr PluginCommand table[] = {
    {"plugin:updater|check", check},
    {"plugin:updater|download", download},
    {"plugin:updater|install", install},
    {"plugin:updater|download_and_install", download_and_install},
};

}  // namespace

std::span<const PluginCommand> updater_commands() {
  return table;
}

}  // namespace morva_shell::plugins
