// The registered state of the host's local terminals, the bodies of the five
// terminal commands and the task that forwards terminal events to the page.
// Until the terminal manager lands the bodies refuse and the forwarder ends.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <morva_runner/runtime/task.hpp>
#include <morva_shell/app.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace morva_desktop::local_terminal {

using Json = nlohmann::ordered_json;
using CommandResult = std::expected<Json, std::string>;
namespace runtime = morva_runner::runtime;

// Stands in for the shared terminal session manager.
struct TerminalEvents {};

class LocalTerminalState {
 public:
  [[nodiscard]] static std::shared_ptr<LocalTerminalState> create();
  [[nodiscard]] std::shared_ptr<TerminalEvents> manager() const { return manager_; }

 private:
  std::shared_ptr<TerminalEvents> manager_ = std::make_shared<TerminalEvents>();
};

// Turns terminal events into the page events "local-terminal-output" and
// "local-terminal-exit" for as long as the process lives.
[[nodiscard]] runtime::Task<void> forward_events(morva_shell::AppHandle app,
                                                 std::shared_ptr<TerminalEvents> manager);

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
