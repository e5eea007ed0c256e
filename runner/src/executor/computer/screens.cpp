#include "morva_runner/executor/computer/screens.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "morva_runner/util/numeric.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::computer {
namespace {

bool contains(const DisplayInfo& d, GlobalPoint p) noexcept {
  const std::int64_t x = p.x, y = p.y;
  return d.x <= x && x < std::int64_t{d.x} + d.width && d.y <= y &&
         y < std::int64_t{d.y} + d.height;
}

// Maps 0..from-1 onto 0..to-1 so both ends meet; degenerate sides give 0.
std::uint32_t scale_index(std::uint32_t value, std::uint32_t from, std::uint32_t to) noexcept {
  if (from < 2 || to < 2) return 0;
  const double scaled =
      (static_cast<double>(value) / static_cast<double>(from - 1)) * static_cast<double>(to - 1);
  return std::min(util::round_saturating<std::uint32_t>(scaled), to - 1);
}

}  // namespace

std::expected<std::vector<DisplayInfo>, std::string> list_screens(
    platform::DisplayFacility& display) {
  auto screens = display.displays();
  if (!screens) return std::unexpected(std::move(screens.error()));
  if (screens->empty()) return std::unexpected(std::string{"no display detected"});
  std::stable_sort(screens->begin(), screens->end(), [](const auto& a, const auto& b) {
    if (a.is_primary != b.is_primary) return a.is_primary;
    return a.id < b.id;
  });
  return screens;
}

DisplayTarget DisplayTarget::from_display(const DisplayInfo& display) {
  DisplayTarget t;
  const double factor = display.scale_factor;
  t.scale = factor > 1.0 ? factor : 1.0;  // NaN fails the comparison too
  t.origin_x = display.x;
  t.origin_y = display.y;
  t.width = display.width;
  t.height = display.height;
  t.capture_width = std::max(1u, util::round_saturating<std::uint32_t>(display.width * t.scale));
  t.capture_height = std::max(1u, util::round_saturating<std::uint32_t>(display.height * t.scale));
  t.screen = display;
  return t;
}

protocol::ComputerScreenPayload DisplayTarget::into_screen_payload() const {
  protocol::ComputerScreenPayload p;
  p.display_id = fmt::format("{}:{}", screen.is_primary ? "primary" : "display", screen.id);
  p.display_origin_x_px = origin_x;
  p.display_origin_y_px = origin_y;
  p.display_width_px = width;
  p.display_height_px = height;
  p.capture_width_px = capture_width;
  p.capture_height_px = capture_height;
  p.display_scale_factor = scale;
  return p;
}

std::expected<DisplayTarget, std::string> choose_target(
    const std::vector<DisplayInfo>& screens, const std::optional<std::string>& display_id,
    platform::InputFacility* input) {
  if (display_id) {
    const std::string_view wanted = util::trim_whitespace(*display_id);
    for (const auto& d : screens) {
      const std::string id = std::to_string(d.id);
      if (wanted == "display:" + id || (d.is_primary && wanted == "primary:" + id) ||
          wanted == id) {
        return DisplayTarget::from_display(d);
      }
    }
    return std::unexpected(fmt::format("display `{}` is not available", wanted));
  }
  if (input) {
    if (auto pointer = input->pointer_position()) {
      for (const auto& d : screens) {
        if (contains(d, *pointer)) return DisplayTarget::from_display(d);
      }
    }
  }
  return DisplayTarget::from_display(screens.front());
}

ScreenshotSize screenshot_size(std::uint32_t capture_width, std::uint32_t capture_height) noexcept {
  const double cw = std::max(1u, capture_width);
  const double ch = std::max(1u, capture_height);
  const double f = std::min({1568.0 / std::max(cw, ch), std::sqrt(1'150'000.0 / (cw * ch)), 1.0});
  return {f, std::max(1u, util::round_saturating<std::uint32_t>(cw * f)),
          std::max(1u, util::round_saturating<std::uint32_t>(ch * f))};
}

ScreenshotSize screenshot_size(const DisplayTarget& target) noexcept {
  return screenshot_size(target.capture_width, target.capture_height);
}

std::expected<GlobalPoint, std::string> scaled_point_to_global(
    const std::optional<Point>& coordinate, const DisplayTarget& target) {
  if (!coordinate) return std::unexpected(std::string{"coordinate is required for this action"});
  const auto [x, y] = *coordinate;
  const auto size = screenshot_size(target);
  if (x >= size.width || y >= size.height) {
    return std::unexpected(
        fmt::format("coordinate [{}, {}] is outside the current screenshot bounds {}x{}", x, y,
                    size.width, size.height));
  }
  return GlobalPoint{util::saturate<std::int32_t>(std::int64_t{target.origin_x} +
                                                  scale_index(x, size.width, target.width)),
                     util::saturate<std::int32_t>(std::int64_t{target.origin_y} +
                                                  scale_index(y, size.height, target.height))};
}

std::expected<GlobalPoint, std::string> current_global_cursor_position(
    platform::InputFacility& input) {
  return input.pointer_position();
}

std::expected<std::optional<Point>, std::string> current_cursor_position_in_screenshot(
    platform::InputFacility& input, const DisplayTarget& target) {
  auto pointer = current_global_cursor_position(input);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  if (!contains(target.screen, *pointer)) return std::optional<Point>{};
  const auto size = screenshot_size(target);
  const auto dx = static_cast<std::uint32_t>(std::int64_t{pointer->x} - target.origin_x);
  const auto dy = static_cast<std::uint32_t>(std::int64_t{pointer->y} - target.origin_y);
  return std::optional<Point>{Point{scale_index(dx, target.width, size.width),
                                    scale_index(dy, target.height, size.height)}};
}

}  // namespace morva_runner::executor::computer
