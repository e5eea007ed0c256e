#include <fmt/format.h>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/executor/computer/screens.hpp"

namespace morva_runner::executor::computer {
namespace {

std::string permission_text(bool granted) {
  return granted ? "granted" : "denied";
}

}  // namespace

protocol::ComputerStatusPayload computer_use_status(platform::ComputerPlatform& platform) {
  const bool screen_capture = platform.screen_capture_permission();
  const bool accessibility = platform.accessibility_permission();
  protocol::ComputerStatusPayload status{false, platform.platform_name(),
                                         permission_text(screen_capture),
                                         permission_text(accessibility), std::nullopt};
  if (!list_screens(platform.display())) {
    status.reason = "failed to enumerate desktop displays";
    return status;
  }
  if (auto input = platform.create_input(); !input) {
    status.reason = fmt::format("failed to initialize desktop input backend: {}", input.error());
    return status;
  }
  if (screen_capture && accessibility) {
    status.supported = true;
  } else if (screen_capture) {
    status.reason = "accessibility permission is required";
  } else if (accessibility) {
    status.reason = "screen capture permission is required";
  } else {
    status.reason = "screen capture and accessibility permissions are required";
  }
  return status;
}

}  // namespace morva_runner::executor::computer
