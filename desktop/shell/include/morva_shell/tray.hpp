// A status-bar icon: image, tooltip, a menu of plain items and two handlers
// (icon events, menu selections), both called on the main thread.
#pragma once

#include <functional>
#include <morva_shell/image.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva_shell {

class AppHandle;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

enum class MouseButton { left, right, middle, other };
enum class ButtonState { down, up };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::down;
};

struct TrayIconSettings {
  Image icon;
  std::string tooltip;
  Menu menu;
  std::function<void(const AppHandle&, std::string_view item_id)> on_menu_event;
  std::function<void(const AppHandle&, const TrayIconEvent&)> on_icon_event;
};

}  // namespace morva_shell
