#include "local_terminal/local_terminal_state.hpp"

namespace morva_desktop::local_terminal {

namespace {
const char* const not_built = "local terminals are not available in this build yet";
}

std::shared_ptr<LocalTerminalState> LocalTerminalState::create() {
  return std::make_shared<LocalTerminalState>();
}

runtime::Task<void> forward_events(morva_shell::AppHandle, std::shared_ptr<TerminalEvents>) {
  co_return;
}

runtime::Task<CommandResult> local_terminal_create(std::shared_ptr<LocalTerminalState>,
                                                   std::optional<std::string>,
                                                   std::vector<std::string>, std::uint16_t,
                                                   std::uint16_t) {
  co_return std::unexpected(not_built);
}
runtime::Task<CommandResult> local_terminal_input(std::shared_ptr<LocalTerminalState>, std::string,
                                                  std::string) {
  co_return std::unexpected(not_built);
}
runtime::Task<CommandResult> local_terminal_resize(std::shared_ptr<LocalTerminalState>, std::string,
                                                   std::uint16_t, std::uint16_t) {
  co_return std::unexpected(not_built);
}
runtime::Task<CommandResult> local_terminal_close(std::shared_ptr<LocalTerminalState>,
                                                  std::string) {
  co_return std::unexpected(not_built);
}
runtime::Task<CommandResult> local_terminal_exists(std::shared_ptr<LocalTerminalState>,
                                                   std::string) {
  co_return std::unexpected(not_built);
}

}  // namespace morva_desktop::local_terminal
