/*
 * Routes a page's invoke call by command name to one entry of a fixed table; each entry fetches
 * its managed state, reads the arguments into a typed record and runs its body. An entry is built
 * from three template arguments: a state type (or NoState), an argument record whose keys ArgTable
 * lists, and a body lambda. Two entries run inside operator() and respond before it returns. The
 * rest are spawned as tasks on the shared runtime and respond when they finish. A failed state
 * lookup, failed argument reading, body error or thrown exception reaches the page as a string
 * through the call's responder.
 */
#include "app/dispatcher.hpp"

#include <fmt/format.h>

#include <cstring>

#include "app/arg_fields.hpp"
#include "app/command_args.hpp"
#include "local_terminal/local_terminal_state.hpp"
#include "runner/runner_state.hpp"
#include "sleep_prevention/sleep_prevention.hpp"

namespace morva_desktop::app {

namespace runtime = morva_runner::runtime;
using morva_shell::AppHandle;
using morva_shell::InvokeBody;
using CommandResult = std::expected<Json, std::string>;

namespace {

namespace lt = local_terminal;
namespace rn = runner;
namespace sp = sleep_prevention;
using arg_fields::optional;
using arg_fields::required;

// ---- argument records, each with its keys in table order ----

struct NoArgs {};
// Members start at zero or empty; the ArgTable specialization decides which must be present, and
// here only command may be absent.
struct TerminalCreateArgs {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct TerminalInputArgs {
  std::string session_id;
  std::string data;
};
struct TerminalResizeArgs {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct SessionArgs {
  std::string session_id;
};
// work_dir is the only optional member; it starts as an empty optional.
struct RunnerStartArgs {
  std::string token;
  std::string url;
  std::optional<std::string> work_dir;
};
struct OpenUrlArgs {
  std::string url;
};
struct SleepArgs {
  bool enabled = false;
};

// The primary template is never defined, so args_of on a record without a specialization fails to
// compile.
template <class Args>
struct ArgTable;
template <>
struct ArgTable<NoArgs> {
  // An empty field list, so commands that take no arguments still go through read_args with
  // nothing to read.
  static constexpr std::array<arg_fields::Field<NoArgs>, 0> fields{};
};
template <>
struct ArgTable<TerminalCreateArgs> {
  using A = TerminalCreateArgs;
  static constexpr std::array fields = {optional<&A::command>("command"),
                                        required<&A::args>("args"), required<&A::cols>("cols"),
                                        required<&A::rows>("rows")};
};
template <>
struct ArgTable<TerminalInputArgs> {
  using A = TerminalInputArgs;
  // The page-side keys are the strings given here, not the member names: sessionId fills
  // session_id, and below workDir fills work_dir.
  static constexpr std::array fields = {required<&A::session_id>("sessionId"),
                                        required<&A::data>("data")};
};
template <>
struct ArgTable<TerminalResizeArgs> {
  using A = TerminalResizeArgs;
  static constexpr std::array fields = {required<&A::session_id>("sessionId"),
                                        required<&A::cols>("cols"), required<&A::rows>("rows")};
};
template <>
struct ArgTable<SessionArgs> {
  static constexpr std::array fields = {required<&SessionArgs::session_id>("sessionId")};
};
template <>
struct ArgTable<RunnerStartArgs> {
  using A = RunnerStartArgs;
  static constexpr std::array fields = {required<&A::token>("token"), required<&A::url>("url"),
                                        optional<&A::work_dir>("workDir")};
};
template <>
struct ArgTable<OpenUrlArgs> {
  static constexpr std::array fields = {required<&OpenUrlArgs::url>("url")};
};
template <>
struct ArgTable<SleepArgs> {
  static constexpr std::array fields = {required<&SleepArgs::enabled>("enabled")};
};

// ---- state fetched before the first argument ----

struct NoState {};
// Used only in the missing-state message; NoState keeps the empty default because state_of returns
// before building that message for it.
template <class T>
constexpr const char* state_name = "";
template <>
constexpr const char* state_name<lt::LocalTerminalState> = "LocalTerminalState";
template <>
constexpr const char* state_name<rn::RunnerState> = "RunnerState";
template <>
constexpr const char* state_name<sp::SleepPreventionState> = "SleepPreventionState";

// NoState needs no lookup: a new empty object is made on each call, so bodies can take a NoState&
// like any other state. Other types come from the app's managed states, and a null result becomes
// an error such as "state not managed for the type RunnerState".
template <class T>
std::expected<std::shared_ptr<T>, std::string> state_of(const AppHandle& app) {
  if constexpr (std::is_same_v<T, NoState>) {
    return std::make_shared<NoState>();
  } else {
    auto state = app.state<T>();
    if (!state)
      return std::unexpected(fmt::format("state not managed for the type {}", state_name<T>));
    return state;
  }
}

// Wraps the command name and raw body in CommandArgs and reads the fields listed by ArgTable<Args>
// into an Args; a failure comes back as the expected's error string.
template <class Args>
std::expected<Args, std::string> args_of(const std::string& name, const InvokeBody& body) {
  return arg_fields::read_args(CommandArgs(name, body), ArgTable<Args>::fields);
}

// ---- the table: each command once, with its state, its record and its body ----

using SyncRun = CommandResult (*)(const AppHandle&, const std::string&, const InvokeBody&,
                                  const OpenUrl&);
using AsyncRun = runtime::Task<CommandResult> (*)(AppHandle, std::string, InvokeBody);

// One row of the table; the dispatcher tests sync first and otherwise calls async, and
// sync_command and async_command each set only one of them.
struct HostCommand {
  std::string_view name;
  SyncRun sync = nullptr;  // exactly one of the two
  AsyncRun async = nullptr;
};

// Runs inside the dispatcher's call.
template <class State, class Args, auto Body>
CommandResult run_sync(const AppHandle& app, const std::string& name, const InvokeBody& body,
                       const OpenUrl& open) {
  // The state is fetched before the arguments, so a missing state is reported even when the
  // arguments are also bad.
  auto state = state_of<State>(app);
  if (!state) return std::unexpected(state.error());
  auto args = args_of<Args>(name, body);
  if (!args) return std::unexpected(args.error());
  return Body(**state, *args, open);
}

// Runs as a task on the runtime.
template <class State, class Args, auto Body>
runtime::Task<CommandResult> run_async(AppHandle app, std::string name, InvokeBody body) {
  // Parameters are taken by value because the coroutine frame must keep them after the
  // dispatcher's call has returned; the state's shared_ptr is moved into the body, handing it
  // ownership.
  auto state = state_of<State>(app);
  if (!state) co_return std::unexpected(state.error());
  auto args = args_of<Args>(name, body);
  if (!args) co_return std::unexpected(args.error());
  co_return co_await Body(std::move(*state), std::move(*args));
}

// Each helper pairs the name with one instantiated runner function pointer and leaves the other
// null; the name is kept as a view, so it must outlive the table.
template <class State, class Args, auto Body>
constexpr HostCommand sync_command(std::string_view name) {
  return {name, run_sync<State, Args, Body>, nullptr};
}
template <class State, class Args, auto Body>
constexpr HostCommand async_command(std::string_view name) {
  return {name, nullptr, run_async<State, Args, Body>};
}

// Passes a failure through unchanged and turns a status into the JSON the page receives.
CommandResult status_json(std::expected<sp::SleepPreventionStatus, std::string> status) {
  if (!status) return std::unexpected(status.error());
  return sp::to_json(*status);
}

using SleepPtr = std::shared_ptr<sp::SleepPreventionState>;

// An enable waits for the keep-awake program to hold, and either command
// may wait for one under way: on the blocking pool, off the main thread.
runtime::Task<CommandResult> sleep_status(SleepPtr s) {
  // The job holds its own copy of the shared_ptr, so the state stays alive while the job runs on
  // the blocking pool.
  auto job = [s] { return status_json(sp::desktop_sleep_prevention_status(*s)); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

runtime::Task<CommandResult> sleep_set_enabled(SleepPtr s, bool enabled) {
  auto job = [s, enabled] {
    return status_json(sp::desktop_sleep_prevention_set_enabled(*s, enabled));
  };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// The runner's text for an argument the system cannot take.
constexpr const char* invalid_argument = "Invalid argument (os error 22)";

using TerminalState = std::shared_ptr<lt::LocalTerminalState>;
using RunnerPtr = std::shared_ptr<rn::RunnerState>;

// The order of this array is the order host_command_names reports. Because find_command keeps the
// first match, a repeated name would leave its later entry unreachable.
const HostCommand commands[] = {
    async_command<lt::LocalTerminalState, TerminalCreateArgs,
                  [](TerminalState s, TerminalCreateArgs a) {
                    return lt::local_terminal_create(std::move(s), std::move(a.command),
                                                     std::move(a.args), a.cols, a.rows);
                  }>("local_terminal_create"),
    async_command<lt::LocalTerminalState, TerminalInputArgs,
                  [](TerminalState s, TerminalInputArgs a) {
                    return lt::local_terminal_input(std::move(s), std::move(a.session_id),
                                                    std::move(a.data));
                  }>("local_terminal_input"),
    async_command<lt::LocalTerminalState, TerminalResizeArgs,
                  [](TerminalState s, TerminalResizeArgs a) {
                    return lt::local_terminal_resize(std::move(s), std::move(a.session_id), a.cols,
                                                     a.rows);
                  }>("local_terminal_resize"),
    async_command<lt::LocalTerminalState, SessionArgs,
                  [](TerminalState s, SessionArgs a) {
                    return lt::local_terminal_close(std::move(s), std::move(a.session_id));
                  }>("local_terminal_close"),
    async_command<lt::LocalTerminalState, SessionArgs,
                  [](TerminalState s, SessionArgs a) {
                    return lt::local_terminal_exists(std::move(s), std::move(a.session_id));
                  }>("local_terminal_exists"),
    async_command<rn::RunnerState, RunnerStartArgs,
                  [](RunnerPtr s, RunnerStartArgs a) {
                    return rn::runner_start(std::move(s), std::move(a.token), std::move(a.url),
                                            std::move(a.work_dir));
                  }>("runner_start"),
    async_command<rn::RunnerState, NoArgs,
                  [](RunnerPtr s, NoArgs) { return rn::runner_stop(std::move(s)); }>("runner_stop"),
    async_command<rn::RunnerState, NoArgs,
                  [](RunnerPtr s, NoArgs) { return rn::runner_status(std::move(s)); }>(
        "runner_status"),
    sync_command<NoState, NoArgs,
                 [](NoState&, const NoArgs&, const OpenUrl&) -> CommandResult {
                   // Always true, whatever the runner state, since this entry fetches none.
                   return Json(true);
                 }>("runner_is_available"),
    async_command<rn::RunnerState, NoArgs,
                  [](RunnerPtr s, NoArgs) {
                    return rn::desktop_computer_use_status(std::move(s));
                  }>("desktop_computer_use_status"),
    sync_command<NoState, OpenUrlArgs,
                 [](NoState&, const OpenUrlArgs& a, const OpenUrl& open) -> CommandResult {
                   // The opener's argument is a C string: a NUL would cut it short.
                   if (a.url.find('\0') != std::string::npos)
                     return std::unexpected(
                         fmt::format("Failed to open URL: {}", invalid_argument));
                   // On success the page gets JSON null; a start failure carries the opener's
                   // error after the same "Failed to open URL: " prefix as the NUL case.
                   auto started = open(a.url);
                   if (!started)
                     return std::unexpected(fmt::format("Failed to open URL: {}", started.error()));
                   return Json(nullptr);
                 }>("desktop_open_url"),
    async_command<sp::SleepPreventionState, NoArgs,
                  [](SleepPtr s, NoArgs) { return sleep_status(std::move(s)); }>(
        "desktop_sleep_prevention_status"),
    async_command<sp::SleepPreventionState, SleepArgs,
                  [](SleepPtr s, SleepArgs a) {
                    return sleep_set_enabled(std::move(s), a.enabled);
                  }>("desktop_sleep_prevention_set_enabled"),
};

// Linear scan with exact comparison of the name bytes; an unknown name gives nullptr.
const HostCommand* find_command(std::string_view name) {
  for (const auto& c : commands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

std::span<const std::string_view> host_command_names() {
  // A function-local static, so it is built once on the first call; its length follows
  // std::size(commands), and the returned span stays valid for the whole process.
  static const auto names = [] {
    std::array<std::string_view, std::size(commands)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = commands[i].name;
    return out;
  }();
  return names;
}

bool CommandDispatcher::operator()(const AppHandle& app, morva_shell::Invoke& call) const {
  const auto* command = find_command(call.command);
  // An unknown name returns false before the responder is touched, leaving the call to the caller.
  if (!command) return false;
  if (command->sync) {
    CommandResult result;
    // A std::exception thrown by the state lookup, the argument reading or the body becomes
    // "command <name> failed: <what>", so one response still goes out.
    try {
      result = command->sync(app, call.command, call.body, open_url_);
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("command {} failed: {}", call.command, e.what()));
    }
    call.responder.respond(std::move(result));
    return true;
  }
  // Every value the task needs is copied into the lambda, since the Invoke may be gone once
  // operator() returns. True is reported at once, and the response follows when the task ends.
  runtime_->spawn([app, run = command->async, name = call.command, body = call.body,
                   responder = call.responder]() -> runtime::Task<void> {
    CommandResult result;
    try {
      // An exception thrown inside the command's coroutine surfaces at this co_await and gets the
      // same message as on the sync path.
      result = co_await run(app, name, body);
    } catch (const std::exception& e) {
      result = std::unexpected(fmt::format("command {} failed: {}", name, e.what()));
    }
    responder.respond(std::move(result));
  });
  return true;
}

}  // namespace morva_desktop::app
