/*
 * Backs the terminal commands with a PTY manager held in LocalTerminalState. Each command awaits
 * the matching manager operation and reduces its result to JSON. The forwarding task drains the
 * manager's event channel and re-emits each output or exit event to the page.
 */
#include "local_terminal/local_terminal_state.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <morva_runner/util/text.hpp>
#include <type_traits>
#include <variant>

namespace morva_desktop::local_terminal {

namespace pty = morva_runner::executor::pty;
namespace protocol = morva_runner::protocol;

namespace {

std::string current_directory() {
  // getcwd fails when the path does not fit in PATH_MAX bytes or the directory is gone; "." is
  // used in that case.
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return ".";
  // Trims the buffer at the first NUL that getcwd wrote.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  // realpath resolves symbolic links; if it fails, the getcwd result is kept.
  if (char* real = ::realpath(buf.c_str(), nullptr)) {
    buf = real;
    std::free(real);
  }
  return morva_runner::util::utf8_lossy(buf);
}

// Success of input, resize and close carries no data, so the page receives JSON null.
CommandResult null_or(const PtyManager::Result& r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace

std::shared_ptr<LocalTerminalState> LocalTerminalState::create() {
  return create_in(current_directory());
}

std::shared_ptr<LocalTerminalState> LocalTerminalState::create_in(std::string work_dir) {
  return std::make_shared<LocalTerminalState>(PtyManager::make(std::move(work_dir)));
}

runtime::Task<void> forward_events_to(EmitFn emit, std::shared_ptr<PtyManager> manager) {
  // The receiver is taken while the manager is still held; only after that is the local reference
  // dropped.
  auto receiver = manager->event_receiver();
  manager.reset();  // the channel must be able to close when the manager goes
  // The lock is held for the whole loop, so a second forwarder on the same manager waits until
  // this one ends.
  auto rx = co_await receiver->lock();
  // recv yields an empty result once the channel closes, which ends the task.
  while (auto event = co_await rx->recv()) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          Json payload;
          if constexpr (std::is_same_v<E, pty::PtyOutput>) {
            payload["session_id"] = e.session_id;
            payload["data"] = e.data;
            emit("local-terminal-output", payload);
          } else {
            payload["session_id"] = e.session_id;
            payload["exit_code"] = e.exit_code;
            emit("local-terminal-exit", payload);
          }
        },
        *event);
  }
}

runtime::Task<void> forward_events(morva_shell::AppHandle app,
                                   std::shared_ptr<PtyManager> manager) {
  co_await forward_events_to(
      [app](std::string_view event, const Json& payload) { app.emit(event, payload); },
      std::move(manager));
}

runtime::Task<CommandResult> local_terminal_create(std::shared_ptr<LocalTerminalState> state,
                                                   std::optional<std::string> command,
                                                   std::vector<std::string> args,
                                                   std::uint16_t cols, std::uint16_t rows) {
  // The number is consumed whether or not the session starts.
  const auto id = fmt::format("local_pty_{}", state->take_id());
  protocol::PtyCreatePayload payload;
  payload.session_id = id;
  payload.command = std::move(command);
  payload.args = std::move(args);
  payload.cols = cols;
  payload.rows = rows;
  auto task = state->manager()->create(std::move(payload));
  const auto r = co_await std::move(task);
  if (!r) co_return std::unexpected(r.error());
  // On success the page gets the new session id as a JSON string.
  co_return Json(id);
}

runtime::Task<CommandResult> local_terminal_input(std::shared_ptr<LocalTerminalState> state,
                                                  std::string session_id, std::string data) {
  // Named first: g++ 12 mishandles temporaries inside a co_await expression.
  auto task = state->manager()->input(std::move(session_id), std::move(data));
  const auto r = co_await std::move(task);
  co_return null_or(r);
}

runtime::Task<CommandResult> local_terminal_resize(std::shared_ptr<LocalTerminalState> state,
                                                   std::string session_id, std::uint16_t cols,
                                                   std::uint16_t rows) {
  auto task = state->manager()->resize(std::move(session_id), cols, rows);
  const auto r = co_await std::move(task);
  co_return null_or(r);
}

runtime::Task<CommandResult> local_terminal_close(std::shared_ptr<LocalTerminalState> state,
                                                  std::string session_id) {
  auto task = state->manager()->close(std::move(session_id));
  const auto r = co_await std::move(task);
  co_return null_or(r);
}

runtime::Task<CommandResult> local_terminal_exists(std::shared_ptr<LocalTerminalState> state,
                                                   std::string session_id) {
  // Never fails: an unknown id simply answers false.
  const auto sessions = co_await state->manager()->list_sessions();
  co_return Json(std::find(sessions.begin(), sessions.end(), session_id) != sessions.end());
}

}  // namespace morva_desktop::local_terminal
