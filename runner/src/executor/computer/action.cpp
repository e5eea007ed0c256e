#include "morva_runner/executor/computer/action.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <memory>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/executor/computer/keys.hpp"
#include "morva_runner/executor/computer/pointer.hpp"
#include "morva_runner/executor/desktop_context.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::computer {
namespace {

using platform::InputFacility;
using platform::MouseButton;
using protocol::ComputerActionPayload;
using Outcome = std::expected<void, std::string>;

constexpr std::uint64_t max_wait_ms = 10'000;
constexpr std::uint64_t default_wait_ms = 500;

enum class Kind {
  screenshot,
  mouse_move,
  click,
  left_mouse_down,
  left_mouse_up,
  drag,
  scroll,
  type,
  key,
  wait,
  cursor_position,
};

// One row per action: what it does, whether it needs the input facility,
// and how long the desktop is given to settle before it is observed.
struct ActionSpec {
  std::string_view name;
  Kind kind;
  bool needs_input;
  std::uint64_t settle_ms;
  MouseButton button = MouseButton::left;
  int clicks = 0;
};

constexpr std::array<ActionSpec, 15> actions{{
    {"screenshot", Kind::screenshot, false, 0},
    {"mouse_move", Kind::mouse_move, true, 60},
    {"left_click", Kind::click, true, 180, MouseButton::left, 1},
    {"right_click", Kind::click, true, 180, MouseButton::right, 1},
    {"middle_click", Kind::click, true, 180, MouseButton::middle, 1},
    {"double_click", Kind::click, true, 180, MouseButton::left, 2},
    {"triple_click", Kind::click, true, 180, MouseButton::left, 3},
    {"left_mouse_down", Kind::left_mouse_down, true, 200},
    {"left_mouse_up", Kind::left_mouse_up, true, 200},
    {"drag", Kind::drag, true, 200},
    {"scroll", Kind::scroll, true, 120},
    {"type", Kind::type, true, 90},
    {"key", Kind::key, true, 90},
    {"wait", Kind::wait, false, 0},
    {"cursor_position", Kind::cursor_position, true, 0},
}};

const ActionSpec* find_action(std::string_view name) {
  for (const auto& spec : actions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

Outcome scroll(InputFacility& input, const ComputerActionPayload& request) {
  if (request.scroll_x && *request.scroll_x != 0) {
    if (auto r = input.scroll(platform::ScrollAxis::horizontal, *request.scroll_x); !r) return r;
  }
  if (request.scroll_y && *request.scroll_y != 0) {
    return input.scroll(platform::ScrollAxis::vertical, *request.scroll_y);
  }
  return {};
}

// Performs the effect of an action that needs no observation of its own.
Outcome perform(const ActionSpec& spec, InputFacility* input, const ComputerActionPayload& request,
                const DisplayTarget& target, const util::Sleeper& sleep) {
  switch (spec.kind) {
    case Kind::screenshot:
    case Kind::cursor_position:
      return {};
    case Kind::wait:
      if (const auto ms = request.duration_ms.value_or(default_wait_ms); ms > 0) {
        sleep(std::chrono::milliseconds{std::min(ms, max_wait_ms)});
      }
      return {};
    case Kind::mouse_move: {
      auto point = scaled_point_to_global(request.coordinate, target);
      if (!point) return std::unexpected(std::move(point.error()));
      return move_mouse_to_global(*input, *point);
    }
    case Kind::click:
      return click_button(*input, request.coordinate, target, spec.button, spec.clicks);
    case Kind::left_mouse_down:
      if (auto moved = move_if_present(*input, request.coordinate, target); !moved) return moved;
      return input->press_button(MouseButton::left);
    case Kind::left_mouse_up:
      if (auto moved = move_if_present(*input, request.coordinate, target); !moved) return moved;
      return input->release_button(MouseButton::left);
    case Kind::drag:
      return drag_mouse(*input, request, target, sleep);
    case Kind::scroll:
      return scroll(*input, request);
    case Kind::type:
      if (!request.text) return std::unexpected(std::string{"text is required for type"});
      if (request.text->empty()) return {};
      return input->type_text(*request.text);
    case Kind::key:
      return press_key_sequence(*input, request.key);
  }
  return {};
}

}  // namespace

std::uint64_t settle_delay_ms(std::string_view action) noexcept {
  const ActionSpec* spec = find_action(action);
  return spec ? spec->settle_ms : 0;
}

std::expected<protocol::ComputerActionResultPayload, std::string> perform_action_blocking(
    platform::ComputerPlatform& platform, const ComputerActionPayload& request,
    const util::Sleeper& sleep) {
  const std::string_view name = util::trim_whitespace(request.action);
  if (name.empty()) return std::unexpected(std::string{"action is required"});

  // Dropped on every way out, which releases any key it still holds.
  std::unique_ptr<InputFacility> input;
  if (auto created = platform.create_input()) input = std::move(*created);

  auto screens = list_screens(platform.display());
  if (!screens) return std::unexpected(std::move(screens.error()));
  auto target = choose_target(*screens, request.display_id, input.get());
  if (!target) return std::unexpected(std::move(target.error()));

  const ActionSpec* spec = find_action(name);
  if (!spec) return std::unexpected(fmt::format("unsupported computer action: {}", name));
  if (spec->needs_input && !input) {
    return std::unexpected(std::string{"failed to initialize desktop input backend"});
  }

  if (auto done = perform(*spec, input.get(), request, *target, sleep); !done) {
    return std::unexpected(std::move(done.error()));
  }

  protocol::ComputerActionResultPayload result;
  result.success = true;
  result.action = std::string{name};
  if (spec->kind != Kind::cursor_position) {
    if (spec->settle_ms > 0) sleep(std::chrono::milliseconds{spec->settle_ms});
    if (spec->kind == Kind::screenshot) {
      auto shot = take_screenshot(platform.display(), *target);
      if (!shot) return std::unexpected(std::move(shot.error()));
      result.screenshot = std::move(*shot);
    }
  }
  if (input) {
    auto cursor = current_cursor_position_in_screenshot(*input, *target);
    if (!cursor) return std::unexpected(std::move(cursor.error()));
    result.cursor_position = *cursor;
  }
  result.screen = target->into_screen_payload();
  result.desktop_context = desktop_context::accessibility::capture(platform.accessibility(), sleep);
  return result;
}

}  // namespace morva_runner::executor::computer
