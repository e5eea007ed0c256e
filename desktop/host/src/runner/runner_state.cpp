#include "runner/runner_state.hpp"

namespace morva_desktop::runner {

namespace {
const char* const not_built = "the runner is not available in this build yet";
}

std::shared_ptr<RunnerState> RunnerState::create() {
  return std::make_shared<RunnerState>();
}

runtime::Task<CommandResult> runner_start(std::shared_ptr<RunnerState>, std::string, std::string,
                                          std::optional<std::string>) {
  co_return std::unexpected(not_built);
}
runtime::Task<CommandResult> runner_stop(std::shared_ptr<RunnerState>) {
  co_return std::unexpected(not_built);
}
runtime::Task<CommandResult> runner_status(std::shared_ptr<RunnerState>) {
  co_return std::unexpected(not_built);
}
runtime::Task<CommandResult> desktop_computer_use_status(std::shared_ptr<RunnerState>) {
  co_return std::unexpected(not_built);
}

}  // namespace morva_desktop::runner
