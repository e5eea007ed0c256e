// Key names and chords of the "key" action: 42 names for 31 keys, or one
// ASCII character; a chord is names joined by "+".
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morva_runner/platform/input.hpp"

namespace morva_runner::executor::computer {

// The key a name stands for, or "unsupported key: {name}".
[[nodiscard]] std::expected<platform::Key, std::string> parse_key(std::string_view name);

// Presses the leading keys of the chord in order, clicks the last and
// releases the leading ones in reverse. Keys left held after an error are
// released when the input facility is discarded.
[[nodiscard]] std::expected<void, std::string> press_key_sequence(
    platform::InputFacility& input, const std::optional<std::string>& key);

}  // namespace morva_runner::executor::computer
