// Key symbols for the named keys and for Unicode characters.
#pragma once

#include <X11/X.h>

#include <optional>

#include "morva_runner/platform/input.hpp"

namespace morva_runner::platform::x11 {

// The X key symbol of a named key: Command is Super, Option is Alt, the
// modifiers are their left-hand keys.
[[nodiscard]] KeySym named_key_keysym(NamedKey key) noexcept;

// The key symbol that types a character: Latin-1 symbols for U+0020..U+007E
// and U+00A0..U+00FF, Return, Tab and BackSpace for \n \r, \t and \b,
// Unicode symbols otherwise; nothing for the other control characters.
[[nodiscard]] std::optional<KeySym> character_keysym(char32_t c) noexcept;

}  // namespace morva_runner::platform::x11
