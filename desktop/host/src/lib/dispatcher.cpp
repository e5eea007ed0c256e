/*
 * Routes page invocations to command bodies by name. Synchronous commands run inside operator()
 * and answer before it returns. Asynchronous ones become a task spawned on the runtime, which
 * reads its arguments, awaits the terminal or runner operation and answers through a copied
 * responder. Each body first fetches its managed state from the AppHandle, then reads its
 * arguments in order, so the first missing state or bad argument is the error reported.
 */
#include "lib/dispatcher.hpp"

#include <fmt/format.h>

#include <map>
#include <morva_runner/runtime/process.hpp>

#include "lib/command_args.hpp"
#include "local_terminal/local_terminal_state.hpp"
#include "runner/runner_state.hpp"
#include "sleep_prevention/sleep_prevention.hpp"

namespace morva_desktop {

namespace runtime = morva_runner::runtime;
using morva_shell::AppHandle;
using morva_shell::InvokeBody;
using CommandResult = std::expected<Json, std::string>;

// Launches xdg-open with the URL as its only argument and the host's standard streams, then
// detaches it. Success means the opener started, not that the address was opened.
std::expected<void, std::string> system_open_url(const std::string& url) {
  runtime::ProcessOptions options;
  options.program = "xdg-open";
  options.args = {url};
  options.stdin_mode = runtime::Stdio::inherit;
  options.stdout_mode = runtime::Stdio::inherit;
  options.stderr_mode = runtime::Stdio::inherit;
  auto child = runtime::Process::spawn(options);
  if (!child) return std::unexpected(child.error());
  child->detach();
  return {};
}

namespace {

template <class T>
std::expected<std::shared_ptr<T>, std::string> state_of(const AppHandle& app, const char* name) {
  // An empty pointer means the type was never registered with the app; the name given is used only
  // in the message.
  auto state = app.state<T>();
  if (!state) return std::unexpected(fmt::format("state not managed for the type {}", name));
  return state;
}

// Spelled once so that each body below reads as its argument list.
#define MORVA_TRY(var, expr) \
  auto var = (expr);         \
  if (!var) co_return std::unexpected(std::move(var).error())
// Same as MORVA_TRY but with a plain return, for the synchronous bodies, which are not coroutines.
// Both macros move the error out of the failed expected.
#define MORVA_TRY_SYNC(var, expr) \
  auto var = (expr);              \
  if (!var) return std::unexpected(std::move(var).error())

// ---- asynchronous commands: one task each ----

using AsyncCommand = runtime::Task<CommandResult> (*)(AppHandle, std::string, InvokeBody);

namespace lt = local_terminal;
namespace rn = runner;

runtime::Task<CommandResult> local_terminal_create(AppHandle app, std::string name,
                                                   InvokeBody body) {
  // State is fetched before the arguments, so an unregistered state is reported even when the
  // arguments are also wrong.
  MORVA_TRY(state, state_of<lt::LocalTerminalState>(app, "LocalTerminalState"));
  CommandArgs a(name, body);
  MORVA_TRY(command, a.optional_text("command"));
  MORVA_TRY(args, a.texts("args"));
  MORVA_TRY(cols, a.u16("cols"));
  MORVA_TRY(rows, a.u16("rows"));
  co_return co_await lt::local_terminal_create(*state, *command, *args, *cols, *rows);
}

runtime::Task<CommandResult> local_terminal_input(AppHandle app, std::string name,
                                                  InvokeBody body) {
  MORVA_TRY(state, state_of<lt::LocalTerminalState>(app, "LocalTerminalState"));
  CommandArgs a(name, body);
  MORVA_TRY(session, a.text("sessionId"));
  MORVA_TRY(data, a.text("data"));
  co_return co_await lt::local_terminal_input(*state, *session, *data);
}

runtime::Task<CommandResult> local_terminal_resize(AppHandle app, std::string name,
                                                   InvokeBody body) {
  MORVA_TRY(state, state_of<lt::LocalTerminalState>(app, "LocalTerminalState"));
  CommandArgs a(name, body);
  MORVA_TRY(session, a.text("sessionId"));
  MORVA_TRY(cols, a.u16("cols"));
  MORVA_TRY(rows, a.u16("rows"));
  co_return co_await lt::local_terminal_resize(*state, *session, *cols, *rows);
}

runtime::Task<CommandResult> local_terminal_close(AppHandle app, std::string name,
                                                  InvokeBody body) {
  MORVA_TRY(state, state_of<lt::LocalTerminalState>(app, "LocalTerminalState"));
  CommandArgs a(name, body);
  MORVA_TRY(session, a.text("sessionId"));
  co_return co_await lt::local_terminal_close(*state, *session);
}

runtime::Task<CommandResult> local_terminal_exists(AppHandle app, std::string name,
                                                   InvokeBody body) {
  MORVA_TRY(state, state_of<lt::LocalTerminalState>(app, "LocalTerminalState"));
  CommandArgs a(name, body);
  MORVA_TRY(session, a.text("sessionId"));
  co_return co_await lt::local_terminal_exists(*state, *session);
}

runtime::Task<CommandResult> runner_start(AppHandle app, std::string name, InvokeBody body) {
  MORVA_TRY(state, state_of<rn::RunnerState>(app, "RunnerState"));
  CommandArgs a(name, body);
  MORVA_TRY(token, a.text("token"));
  MORVA_TRY(url, a.text("url"));
  MORVA_TRY(work_dir, a.optional_text("workDir"));
  // work_dir is passed on as an optional, so a missing key and a null both arrive as no directory.
  co_return co_await rn::runner_start(*state, *token, *url, *work_dir);
}

// The stop, status and computer-use commands take no arguments; their name and body are ignored.
runtime::Task<CommandResult> runner_stop(AppHandle app, std::string, InvokeBody) {
  MORVA_TRY(state, state_of<rn::RunnerState>(app, "RunnerState"));
  co_return co_await rn::runner_stop(*state);
}

runtime::Task<CommandResult> runner_status(AppHandle app, std::string, InvokeBody) {
  MORVA_TRY(state, state_of<rn::RunnerState>(app, "RunnerState"));
  co_return co_await rn::runner_status(*state);
}

runtime::Task<CommandResult> desktop_computer_use_status(AppHandle app, std::string, InvokeBody) {
  MORVA_TRY(state, state_of<rn::RunnerState>(app, "RunnerState"));
  co_return co_await rn::desktop_computer_use_status(*state);
}

const std::map<std::string, AsyncCommand, std::less<>>& async_commands() {
  // The transparent std::less<> lets find take any string-like command name without building a key
  // string. The table is built on first use and shared afterwards.
  static const std::map<std::string, AsyncCommand, std::less<>> table = {
      {"local_terminal_create", local_terminal_create},
      {"local_terminal_input", local_terminal_input},
      {"local_terminal_resize", local_terminal_resize},
      {"local_terminal_close", local_terminal_close},
      {"local_terminal_exists", local_terminal_exists},
      {"runner_start", runner_start},
      {"runner_stop", runner_stop},
      {"runner_status", runner_status},
      {"desktop_computer_use_status", desktop_computer_use_status},
  };
  return table;
}

// ---- synchronous commands: inside the dispatcher's call ----

using SyncCommand = CommandResult (*)(const AppHandle&, const CommandArgs&, const OpenUrl&);
namespace sp = sleep_prevention;

CommandResult runner_is_available(const AppHandle&, const CommandArgs&, const OpenUrl&) {
  // Answers true without reading state or arguments.
  return Json(true);
}

CommandResult desktop_open_url(const AppHandle&, const CommandArgs& a, const OpenUrl& open) {
  MORVA_TRY_SYNC(url, a.text("url"));
  auto started = open(*url);
  // The opener's own error is prefixed, as in "Failed to open URL: <reason from spawn>".
  if (!started) return std::unexpected(fmt::format("Failed to open URL: {}", started.error()));
  return Json(nullptr);
}

CommandResult desktop_sleep_prevention_status(const AppHandle& app, const CommandArgs&,
                                              const OpenUrl&) {
  MORVA_TRY_SYNC(state, state_of<sp::SleepPreventionState>(app, "SleepPreventionState"));
  // In **state, the first * unwraps the expected and the second the shared_ptr.
  MORVA_TRY_SYNC(status, sp::desktop_sleep_prevention_status(**state));
  return sp::to_json(*status);
}

CommandResult desktop_sleep_prevention_set_enabled(const AppHandle& app, const CommandArgs& a,
                                                   const OpenUrl&) {
  MORVA_TRY_SYNC(state, state_of<sp::SleepPreventionState>(app, "SleepPreventionState"));
  MORVA_TRY_SYNC(enabled, a.boolean("enabled"));
  MORVA_TRY_SYNC(status, sp::desktop_sleep_prevention_set_enabled(**state, *enabled));
  return sp::to_json(*status);
}

const std::map<std::string, SyncCommand, std::less<>>& sync_commands() {
  static const std::map<std::string, SyncCommand, std::less<>> table = {
      {"runner_is_available", runner_is_available},
      {"desktop_open_url", desktop_open_url},
      {"desktop_sleep_prevention_status", desktop_sleep_prevention_status},
      {"desktop_sleep_prevention_set_enabled", desktop_sleep_prevention_set_enabled},
  };
  return table;
}

#undef MORVA_TRY
#undef MORVA_TRY_SYNC

}  // namespace

bool CommandDispatcher::operator()(const AppHandle& app, morva_shell::Invoke& call) const {
  // Sync commands are searched first. A name found in neither table returns false without sending
  // any response, so the caller can handle the invocation otherwise.
  if (auto it = sync_commands().find(call.command); it != sync_commands().end()) {
    CommandResult result;
    // A std::exception from a body becomes "command <name> failed: <what>". Other exception types
    // propagate and leave the call unanswered.
    try {
      result = it->second(app, CommandArgs(call.command, call.body), open_url_);
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("command {} failed: {}", call.command, e.what()));
    }
    call.responder.respond(std::move(result));
    return true;
  }
  auto it = async_commands().find(call.command);
  if (it == async_commands().end()) return false;
  // The task owns copies of the handle, name, body and responder, because call is only a reference
  // and the task runs after operator() returns.
  runtime_->spawn([app, command = it->second, name = call.command, body = call.body,
                   responder = call.responder]() -> runtime::Task<void> {
    CommandResult result;
    try {
      result = co_await command(app, name, body);
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("command {} failed: {}", name, e.what()));
    }
    // Each task answers once, whether the command succeeded, failed or threw a std::exception.
    responder.respond(std::move(result));
  });
  return true;
}

}  // namespace morva_desktop
