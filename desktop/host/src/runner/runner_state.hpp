// The registered state of the runner hosted in the desktop host: the slot
// of the running client, and the bodies of the four runner-side commands.
// Until the runner client lands the slot stays empty and the bodies refuse.
#pragma once

#include <expected>
#include <memory>
#include <morva_runner/runtime/task.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace morva_desktop::runner {

using Json = nlohmann::ordered_json;
using CommandResult = std::expected<Json, std::string>;

class RunnerState {
 public:
  // The empty runner slot.
  [[nodiscard]] static std::shared_ptr<RunnerState> create();
};

namespace runtime = morva_runner::runtime;

[[nodiscard]] runtime::Task<CommandResult> runner_start(std::shared_ptr<RunnerState> state,
                                                        std::string token, std::string url,
                                                        std::optional<std::string> work_dir);
[[nodiscard]] runtime::Task<CommandResult> runner_stop(std::shared_ptr<RunnerState> state);
[[nodiscard]] runtime::Task<CommandResult> runner_status(std::shared_ptr<RunnerState> state);
[[nodiscard]] runtime::Task<CommandResult> desktop_computer_use_status(
    std::shared_ptr<RunnerState> state);

}  // namespace morva_desktop::runner
