// Computer use: the status probe and the actions, the entry points the
// request dispatcher and the desktop host call.
//
// computer_use_status / computer_status_payload never fail and run on the
// caller's thread. perform_action_blocking runs one whole action and blocks
// (settle delays, waits, drags); perform_action (computer_gate.hpp) is the
// gate that probes the status first and hands the action to the runtime's
// blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "morva_runner/executor/computer_support.hpp"
#include "morva_runner/executor/platform/platform.hpp"
#include "morva_runner/protocol/computer_records.hpp"

namespace morva_runner::executor::computer {

struct ComputerUseStatus {
  bool supported = false;
  std::string platform;                   // the platform's own name ("linux")
  std::string screen_capture_permission;  // "granted" or "denied"
  std::string accessibility_permission;   // "granted" or "denied"
  std::optional<std::string> reason;
};

[[nodiscard]] ComputerUseStatus computer_use_status(platform::ComputerPlatform& platform);

[[nodiscard]] protocol::ComputerStatusPayload computer_status_payload(
    platform::ComputerPlatform& platform);

// Carries out one action and observes the desktop afterwards. Errors are
// the texts of the failing check or facility; a returned record always has
// `success` true.
[[nodiscard]] std::expected<protocol::ComputerActionResultPayload, std::string>
perform_action_blocking(platform::ComputerPlatform& platform,
                        const protocol::ComputerActionPayload& request,
                        const Sleeper& sleep = real_sleeper());

}  // namespace morva_runner::executor::computer
