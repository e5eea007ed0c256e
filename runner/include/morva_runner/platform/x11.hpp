// The real Linux platform on X11: XRandR monitors and XShm capture, XTest
// input, and the active window (EWMH) as the accessibility view. Creating
// it never fails; without a usable display every operation reports why.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "morva_runner/platform/platform.hpp"

namespace morva_runner::platform {

// `display_name` as for XOpenDisplay; absent means $DISPLAY.
[[nodiscard]] std::unique_ptr<ComputerPlatform> make_x11_platform(
    std::optional<std::string> display_name = std::nullopt);

}  // namespace morva_runner::platform
