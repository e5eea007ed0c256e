#include "morva_runner/protocol/error_text.hpp"

#include <fmt/format.h>

#include <charconv>

#include "morva_runner/protocol/json.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::protocol::detail {

std::string shortest_double(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{:04x}", c);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string json_quote(std::string_view text) {
  std::string valid;
  if (!util::is_valid_utf8(text)) {
    valid = util::utf8_lossy(text);
    text = valid;
  }
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", shortest_double(value.get<double>()));
    case Json::value_t::string:
      return "string " + json_quote(value.get_ref<const Json::string_t&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return "null";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string record_with_elements(std::string_view record, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

}  // namespace morva_runner::protocol::detail

namespace morva_runner::protocol {

std::string describe_value(const Json& value) {
  return detail::describe(value);
}

}  // namespace morva_runner::protocol
