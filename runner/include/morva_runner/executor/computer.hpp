// Computer use: the status probe and the actions, the entry points the
// request dispatcher and the desktop host call.
//
// computer_use_status never fails and run on the
// caller's thread. perform_action_blocking runs one whole action and blocks
// (settle delays, waits, drags); perform_action (computer_gate.hpp) is the
// gate that probes the status first and hands the action to the runtime's
// blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "morva_runner/platform/platform.hpp"
#include "morva_runner/protocol/computer_records.hpp"
#include "morva_runner/util/sleeper.hpp"

namespace morva_runner::executor::computer {

// One probe of the platform: its name ("linux"), each permission as
// "granted" or "denied", and whether computer use works, with the first
// problem as the reason when it does not.
[[nodiscard]] protocol::ComputerStatusPayload computer_use_status(
    platform::ComputerPlatform& platform);

// Carries out one action and observes the desktop afterwards. Errors are
// the texts of the failing check or facility; a returned record always has
// `success` true.
[[nodiscard]] std::expected<protocol::ComputerActionResultPayload, std::string>
perform_action_blocking(platform::ComputerPlatform& platform,
                        const protocol::ComputerActionPayload& request,
                        const util::Sleeper& sleep = util::real_sleeper());

}  // namespace morva_runner::executor::computer
