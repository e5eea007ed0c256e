// The host's own terminal sessions, independent of any runner: the
// registered state, the bodies of the five terminal commands and the task
// that turns the sessions' events into page events.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <morva_runner/executor/pty.hpp>
#include <morva_runner/protocol/records.hpp>
#include <morva_runner/runtime/task.hpp>
#include <morva_shell/app.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva_desktop::local_terminal {

using Json = morva_runner::protocol::Json;
using CommandResult = std::expected<Json, std::string>;
namespace runtime = morva_runner::runtime;
using morva_runner::executor::pty::PtyManager;

class LocalTerminalState {
 public:
  // Sessions start in the process's current directory, fixed now.
  [[nodiscard]] static std::shared_ptr<LocalTerminalState> create();
  // For tests: sessions start in `work_dir`.
  [[nodiscard]] static std::shared_ptr<LocalTerminalState> create_in(std::string work_dir);

  [[nodiscard]] const std::shared_ptr<PtyManager>& manager() const { return manager_; }
  // Takes the number of the next session, consuming it.
  [[nodiscard]] std::uint64_t take_id() { return next_id_.fetch_add(1); }

  explicit LocalTerminalState(std::shared_ptr<PtyManager> m) : manager_(std::move(m)) {}

 private:
  std::shared_ptr<PtyManager> manager_;
  std::atomic<std::uint64_t> next_id_{1};
};

// Where page events go: the app's emit, or a recorder in tests.
using EmitFn = std::function<void(std::string_view event, const Json& payload)>;

// Emits "local-terminal-output" and "local-terminal-exit" for the manager's
// events, one at a time in their order, until its event channel closes.
[[nodiscard]] runtime::Task<void> forward_events(morva_shell::AppHandle app,
                                                 std::shared_ptr<PtyManager> manager);
[[nodiscard]] runtime::Task<void> forward_events_to(EmitFn emit,
                                                    std::shared_ptr<PtyManager> manager);

[[nodiscard]] runtime::Task<CommandResult> local_terminal_create(
    std::shared_ptr<LocalTerminalState> state, std::optional<std::string> command,
    std::vector<std::string> args, std::uint16_t cols, std::uint16_t rows);
[[nodiscard]] runtime::Task<CommandResult> local_terminal_input(
    std::shared_ptr<LocalTerminalState> state, std::string session_id, std::string data);
[[nodiscard]] runtime::Task<CommandResult> local_terminal_resize(
    std::shared_ptr<LocalTerminalState> state, std::string session_id, std::uint16_t cols,
    std::uint16_t rows);
[[nodiscard]] runtime::Task<CommandResult> local_terminal_close(
    std::shared_ptr<LocalTerminalState> state, std::string session_id);
[[nodiscard]] runtime::Task<CommandResult> local_terminal_exists(
    std::shared_ptr<LocalTerminalState> state, std::string session_id);

}  // namespace morva_desktop::local_terminal
