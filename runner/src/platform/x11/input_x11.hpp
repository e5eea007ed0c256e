// The input facility on X11: XTest pointer, button, scroll (buttons 4 to 7)
// and key events on a connection of its own. Characters are found in the
// XKB keymap with the modifiers their level needs; a character the keymap
// lacks is put on a spare keycode for the facility's life.
#pragma once

#include <X11/XKBlib.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection_x11.hpp"
#include "morva_runner/platform/input.hpp"

namespace morva_runner::platform::x11 {

class X11Input final : public InputFacility {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<InputFacility>, std::string> create(
      const std::optional<std::string>& name);

  // Releases held keys, then gives spare keycodes back their empty mapping.
  ~X11Input() override;

  std::expected<GlobalPoint, std::string> pointer_position() override;
  InputStatus move_relative(std::int32_t dx, std::int32_t dy) override;
  InputStatus move_absolute(GlobalPoint point) override;
  InputStatus press_button(MouseButton button) override;
  InputStatus release_button(MouseButton button) override;
  InputStatus click_button(MouseButton button) override;
  InputStatus scroll(ScrollAxis axis, std::int32_t lines) override;
  InputStatus type_text(std::string_view text) override;
  InputStatus press_key(const Key& key) override;
  InputStatus release_key(const Key& key) override;
  InputStatus click_key(const Key& key) override;

 private:
  // A keycode and the modifier keys to hold around it.
  struct Stroke {
    KeyCode code = 0;
    std::vector<KeyCode> modifiers;
  };
  struct Held {
    Key key;
    Stroke stroke;
  };
  struct KeymapDeleter {
    void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
  };
  struct ModmapDeleter {
    void operator()(XModifierKeymap* map) const { XFreeModifiermap(map); }
  };

  explicit X11Input(std::unique_ptr<Connection> c);
  std::expected<void, std::string> load_keymap();
  std::expected<Stroke, std::string> resolve(KeySym sym);
  std::optional<Stroke> find_in_keymap(KeySym sym) const;
  std::expected<KeyCode, std::string> remap(KeySym sym);
  std::expected<Stroke, std::string> resolve_key(const Key& key);
  void send_key(KeyCode code, bool press);
  void send_stroke(const Stroke& stroke, bool press);
  InputStatus sync(const char* step);

  std::unique_ptr<Connection> c_;
  std::int32_t origin_x_ = 0;
  std::int32_t origin_y_ = 0;
  std::unique_ptr<XkbDescRec, KeymapDeleter> keymap_;
  std::unique_ptr<XModifierKeymap, ModmapDeleter> modmap_;
  unsigned group_ = 0;
  std::vector<Held> held_;
  std::vector<KeyCode> spare_;  // keycodes without symbols, for remapping
  std::size_t next_spare_ = 0;
  std::map<KeySym, KeyCode> remapped_;
};

}  // namespace morva_runner::platform::x11
