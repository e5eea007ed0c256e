#include "morva_runner/executor/computer/pointer.hpp"

#include <chrono>

#include "morva_runner/util/numeric.hpp"

namespace morva_runner::executor::computer {

PointerStatus move_mouse_to_global(platform::InputFacility& input, GlobalPoint target) {
  auto current = input.pointer_position();
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current == target) return {};
  return input.move_relative(util::saturate<std::int32_t>(std::int64_t{target.x} - current->x),
                             util::saturate<std::int32_t>(std::int64_t{target.y} - current->y));
}

PointerStatus move_if_present(platform::InputFacility& input,
                              const std::optional<Point>& coordinate, const DisplayTarget& target) {
  if (!coordinate) return {};
  auto point = scaled_point_to_global(coordinate, target);
  if (!point) return std::unexpected(std::move(point.error()));
  return move_mouse_to_global(input, *point);
}

PointerStatus click_button(platform::InputFacility& input, const std::optional<Point>& coordinate,
                           const DisplayTarget& target, platform::MouseButton button, int count) {
  if (auto moved = move_if_present(input, coordinate, target); !moved) return moved;
  for (int i = 0; i < count; ++i) {
    if (auto clicked = input.click_button(button); !clicked) return clicked;
  }
  return {};
}

PointerStatus drag_mouse(platform::InputFacility& input,
                         const protocol::ComputerActionPayload& request,
                         const DisplayTarget& target, const util::Sleeper& sleep) {
  constexpr int steps = 24;
  auto start = scaled_point_to_global(request.coordinate, target);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = scaled_point_to_global(request.coordinate2, target);
  if (!end) return std::unexpected(std::move(end.error()));

  if (auto moved = move_mouse_to_global(input, *start); !moved) return moved;
  if (auto pressed = input.press_button(platform::MouseButton::left); !pressed) return pressed;
  const double sx = start->x, sy = start->y, ex = end->x, ey = end->y;
  for (int i = 1; i <= steps; ++i) {
    const GlobalPoint step{util::round_saturating<std::int32_t>(sx + (ex - sx) * i / steps),
                           util::round_saturating<std::int32_t>(sy + (ey - sy) * i / steps)};
    if (auto moved = move_mouse_to_global(input, step); !moved) {
      // Let go of the button so a failed drag does not leave it held.
      (void)input.release_button(platform::MouseButton::left);
      return moved;
    }
    sleep(std::chrono::milliseconds{8});
  }
  return input.release_button(platform::MouseButton::left);
}

}  // namespace morva_runner::executor::computer
