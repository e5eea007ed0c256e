// Input facility: synthetic pointer, scroll and keyboard input. One instance
// is created per action and used by that action's thread only; several
// instances may live at the same time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace morva_runner::platform {

// A point in the global pointer space (points; may be negative).
struct GlobalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const GlobalPoint&, const GlobalPoint&) = default;
};

enum class MouseButton { left, middle, right };

enum class ScrollAxis { horizontal, vertical };

// The named keys. Each value is the key's macOS virtual key code, kept as
// the key's identity; a platform layer maps it to its own key symbol.
enum class NamedKey : std::uint8_t {
  backspace = 0x33,
  caps_lock = 0x39,
  control = 0x3B,
  forward_delete = 0x75,
  down_arrow = 0x7D,
  end = 0x77,
  escape = 0x35,
  f1 = 0x7A,
  f2 = 0x78,
  f3 = 0x63,
  f4 = 0x76,
  f5 = 0x60,
  f6 = 0x61,
  f7 = 0x62,
  f8 = 0x64,
  f9 = 0x65,
  f10 = 0x6D,
  f11 = 0x67,
  f12 = 0x6F,
  home = 0x73,
  left_arrow = 0x7B,
  command = 0x37,
  option = 0x3A,
  page_down = 0x79,
  page_up = 0x74,
  return_key = 0x24,
  right_arrow = 0x7C,
  shift = 0x38,
  space = 0x31,
  tab = 0x30,
  up_arrow = 0x7E,
};

// The key that types one ASCII character on the current keyboard layout
// (letters are given in lower case).
struct CharacterKey {
  char character = 0;

  friend bool operator==(const CharacterKey&, const CharacterKey&) = default;
};

using Key = std::variant<NamedKey, CharacterKey>;

using InputStatus = std::expected<void, std::string>;

class InputFacility {
 public:
  // Releases every key pressed through this instance and not yet released.
  // Mouse buttons are left as they are.
  virtual ~InputFacility() = default;

  // The pointer position in the global space.
  [[nodiscard]] virtual std::expected<GlobalPoint, std::string> pointer_position() = 0;

  // Moves the pointer by (dx, dy) points.
  [[nodiscard]] virtual InputStatus move_relative(std::int32_t dx, std::int32_t dy) = 0;

  // Moves the pointer to a global point.
  [[nodiscard]] virtual InputStatus move_absolute(GlobalPoint point) = 0;

  // Button events. Presses of one button that follow each other within the
  // system's double-click interval are counted, so two or three clicks sent
  // at once arrive as a double or triple click.
  [[nodiscard]] virtual InputStatus press_button(MouseButton button) = 0;
  [[nodiscard]] virtual InputStatus release_button(MouseButton button) = 0;
  [[nodiscard]] virtual InputStatus click_button(MouseButton button) = 0;

  // Scrolls by whole lines; positive is down (vertical) or right
  // (horizontal). 0 sends nothing.
  [[nodiscard]] virtual InputStatus scroll(ScrollAxis axis, std::int32_t lines) = 0;

  // Types UTF-8 text as given, any Unicode character included.
  [[nodiscard]] virtual InputStatus type_text(std::string_view text) = 0;

  // Key events. A pressed key stays on the held list until it is released.
  [[nodiscard]] virtual InputStatus press_key(const Key& key) = 0;
  [[nodiscard]] virtual InputStatus release_key(const Key& key) = 0;
  [[nodiscard]] virtual InputStatus click_key(const Key& key) = 0;
};

}  // namespace morva_runner::platform
