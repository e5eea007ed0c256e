#include "keysyms_x11.hpp"

#include <X11/keysym.h>

namespace morva_runner::platform::x11 {

KeySym named_key_keysym(NamedKey key) noexcept {
  switch (key) {
    case NamedKey::backspace:
      return XK_BackSpace;
    case NamedKey::caps_lock:
      return XK_Caps_Lock;
    case NamedKey::control:
      return XK_Control_L;
    case NamedKey::forward_delete:
      return XK_Delete;
    case NamedKey::down_arrow:
      return XK_Down;
    case NamedKey::end:
      return XK_End;
    case NamedKey::escape:
      return XK_Escape;
    case NamedKey::f1:
      return XK_F1;
    case NamedKey::f2:
      return XK_F2;
    case NamedKey::f3:
      return XK_F3;
    case NamedKey::f4:
      return XK_F4;
    case NamedKey::f5:
      return XK_F5;
    case NamedKey::f6:
      return XK_F6;
    case NamedKey::f7:
      return XK_F7;
    case NamedKey::f8:
      return XK_F8;
    case NamedKey::f9:
      return XK_F9;
    case NamedKey::f10:
      return XK_F10;
    case NamedKey::f11:
      return XK_F11;
    case NamedKey::f12:
      return XK_F12;
    case NamedKey::home:
      return XK_Home;
    case NamedKey::left_arrow:
      return XK_Left;
    case NamedKey::command:
      return XK_Super_L;
    case NamedKey::option:
      return XK_Alt_L;
    case NamedKey::page_down:
      return XK_Next;
    case NamedKey::page_up:
      return XK_Prior;
    case NamedKey::return_key:
      return XK_Return;
    case NamedKey::right_arrow:
      return XK_Right;
    case NamedKey::shift:
      return XK_Shift_L;
    case NamedKey::space:
      return XK_space;
    case NamedKey::tab:
      return XK_Tab;
    case NamedKey::up_arrow:
      return XK_Up;
  }
  return NoSymbol;
}

std::optional<KeySym> character_keysym(char32_t c) noexcept {
  switch (c) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    default:
      break;
  }
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF) return std::nullopt;
  return static_cast<KeySym>(0x01000000 | c);
}

}  // namespace morva_runner::platform::x11
