// The gate the request dispatcher calls for "computer_action": a fresh
// status probe on the calling worker, then the action on the blocking pool.
#pragma once

#include <expected>
#include <string>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/runtime/task.hpp"
#include "morva_runner/util/sleeper.hpp"

namespace morva_runner::executor::computer {

// Fails with the probe's reason (or "computer use is not available on this
// host") when computer use is not supported; otherwise the action's result
// or error text. `platform` must outlive the returned task.
[[nodiscard]] runtime::Task<std::expected<protocol::ComputerActionResultPayload, std::string>>
perform_action(platform::ComputerPlatform& platform, protocol::ComputerActionPayload request,
               util::Sleeper sleep = util::real_sleeper());

}  // namespace morva_runner::executor::computer
