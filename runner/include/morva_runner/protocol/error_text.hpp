// The texts both readers give when a value has the wrong type or shape. They
// reach the service unchanged, so they are built in one place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "morva_runner/protocol/records.hpp"

namespace morva_runner::protocol::detail {

// "null", "boolean `true`", "integer `-1`", "floating point `2.5`",
// "string \"x\"", "sequence" or "map".
[[nodiscard]] std::string describe(const Json& value);

// The shortest text that reads back to the same double: 2.5 -> "2.5",
// 80.0 -> "80", 1e20 -> "1e+20".
[[nodiscard]] std::string shortest_double(double value);

// The text as a JSON string literal, quotes included; bytes that are not
// UTF-8 become U+FFFD.
[[nodiscard]] std::string json_quote(std::string_view text);

// Appends UTF-8 `text` as a JSON string literal exactly as the JSON library
// writes one: short escapes, other control characters as \u00xx, nothing
// else escaped.
void append_json_string(std::string& out, std::string_view text);

[[nodiscard]] std::string invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field(std::string_view name);
[[nodiscard]] std::string duplicate_field(std::string_view name);

// "struct Name with N elements" ("1 element" for one field).
[[nodiscard]] std::string record_with_elements(std::string_view record, std::size_t fields);

}  // namespace morva_runner::protocol::detail
