// Pointer operations of the computer-use actions, on the action's input
// facility. Input facility errors are passed on with their own text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "morva_runner/executor/computer/screens.hpp"
#include "morva_runner/util/sleeper.hpp"

namespace morva_runner::executor::computer {

using PointerStatus = std::expected<void, std::string>;

// Moves the pointer to a global point with one relative move; sends nothing
// when it is already there.
[[nodiscard]] PointerStatus move_mouse_to_global(platform::InputFacility& input,
                                                 GlobalPoint target);

// Moves to the mapped coordinate when one is given.
[[nodiscard]] PointerStatus move_if_present(platform::InputFacility& input,
                                            const std::optional<Point>& coordinate,
                                            const DisplayTarget& target);

// An optional move, then `count` clicks sent back to back.
[[nodiscard]] PointerStatus click_button(platform::InputFacility& input,
                                         const std::optional<Point>& coordinate,
                                         const DisplayTarget& target, platform::MouseButton button,
                                         int count);

// Presses at `coordinate`, glides to `coordinate2` in 24 steps 8 ms apart,
// releases. Nothing is sent unless both points map.
[[nodiscard]] PointerStatus drag_mouse(platform::InputFacility& input,
                                       const protocol::ComputerActionPayload& request,
                                       const DisplayTarget& target, const util::Sleeper& sleep);

}  // namespace morva_runner::executor::computer
