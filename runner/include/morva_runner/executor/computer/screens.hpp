// Displays, the display an action works on, the screenshot size and the
// mappings between screenshot pixels and the global pointer space.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "morva_runner/platform/platform.hpp"
#include "morva_runner/protocol/computer_records.hpp"

namespace morva_runner::executor::computer {

using platform::DisplayInfo;
using platform::GlobalPoint;
using protocol::Point;

// The active displays, main display first, then by id; never empty.
[[nodiscard]] std::expected<std::vector<DisplayInfo>, std::string> list_screens(
    platform::DisplayFacility& display);

// The display one action works on, with its capture size in pixels.
struct DisplayTarget {
  double scale = 1.0;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t capture_width = 1;
  std::uint32_t capture_height = 1;
  DisplayInfo screen;

  [[nodiscard]] static DisplayTarget from_display(const DisplayInfo& display);
  [[nodiscard]] protocol::ComputerScreenPayload into_screen_payload() const;
};

// Picks the target from the sorted list: by `display_id` ("display:N",
// "primary:N" or "N"), else the display under the pointer, else the first.
[[nodiscard]] std::expected<DisplayTarget, std::string> choose_target(
    const std::vector<DisplayInfo>& screens, const std::optional<std::string>& display_id,
    platform::InputFacility* input);

// The size screenshots of a cw × ch capture are scaled to, and the factor.
struct ScreenshotSize {
  double factor = 1.0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};
[[nodiscard]] ScreenshotSize screenshot_size(std::uint32_t capture_width,
                                             std::uint32_t capture_height) noexcept;
[[nodiscard]] ScreenshotSize screenshot_size(const DisplayTarget& target) noexcept;

// A screenshot coordinate as a global point; edges map to edges.
[[nodiscard]] std::expected<GlobalPoint, std::string> scaled_point_to_global(
    const std::optional<Point>& coordinate, const DisplayTarget& target);

// The pointer as the input facility reports it.
[[nodiscard]] std::expected<GlobalPoint, std::string> current_global_cursor_position(
    platform::InputFacility& input);

// The pointer in screenshot pixels of the target; nothing when it is on
// another display. The inverse of scaled_point_to_global at the edges.
[[nodiscard]] std::expected<std::optional<Point>, std::string>
current_cursor_position_in_screenshot(platform::InputFacility& input, const DisplayTarget& target);

// Captures the target, scales it to screenshot_size and encodes it as PNG.
[[nodiscard]] std::expected<protocol::ComputerScreenshotPayload, std::string> take_screenshot(
    platform::DisplayFacility& display, const DisplayTarget& target);

}  // namespace morva_runner::executor::computer
