/*
 * Provides typed readers for one command's arguments. Each getter asks lookup for the key, checks
 * the JSON kind and returns the value. On failure it returns an error string, which fail wraps
 * with the key and command name so the page sees which argument was wrong.
 */
#include "lib/command_args.hpp"

#include <fmt/format.h>

#include <limits>
#include <morva_runner/protocol/json.hpp>

namespace morva_desktop {

std::string describe_json(const Json& value) {
  // The runner's readers name values the same way; their JSON keeps sorted keys.
  return morva_runner::protocol::describe_value(morva_runner::protocol::Json(value));
}

namespace {
// Produces, for example, "invalid type: <described value>, expected a string"; callers pass it
// through fail, which adds the key and command.
std::string mismatch(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}
}  // namespace

std::string CommandArgs::fail(std::string_view key, std::string_view why) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

std::expected<const Json*, std::string> CommandArgs::lookup(std::string_view key,
                                                            bool optional) const {
  // A bytes payload has no keys, so every getter fails with this same message.
  const auto* json = std::get_if<Json>(&body_);
  if (!json)
    return std::unexpected(fail(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key)));
  const Json* found = nullptr;
  // A JSON body that is not an object, such as an array, is treated as having no keys at all.
  if (json->is_object()) {
    auto it = json->find(key);
    if (it != json->end()) found = &*it;
  }
  // For optional keys an explicit null counts as absent and yields nullptr. A required key holding
  // null is returned as found and then fails the caller's type check.
  if (optional && found && found->is_null()) found = nullptr;
  if (!found && !optional)
    return std::unexpected(
        fail(key, fmt::format("command {} missing required key {}", command_, key)));
  return found;
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(fail(key, mismatch(**v, "a string")));
  return (*v)->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(
    std::string_view key) const {
  auto v = lookup(key, true);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  if (!(*v)->is_string()) return std::unexpected(fail(key, mismatch(**v, "a string")));
  return std::optional<std::string>((*v)->get<std::string>());
}

std::expected<std::uint16_t, std::string> CommandArgs::u16(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  const Json& j = **v;
  // nlohmann reads "80.0" and "8e1" as floats, so integers written plainly
  // are exactly the integer kinds.
  if (j.is_number_integer()) {  // signed or unsigned
    // Only a signed integer can be negative, and that case is printed through int64 so that -1
    // shows as "-1" rather than as a wrapped unsigned value.
    const bool negative =
        j.is_number_integer() && !j.is_number_unsigned() && j.get<std::int64_t>() < 0;
    // 65535 is returned. 65536 and -1 produce "invalid value: integer `65536`, expected u16" and
    // the same with `-1`. 80.0 is a float and fails below as a type mismatch.
    if (!negative && j.get<std::uint64_t>() <= std::numeric_limits<std::uint16_t>::max())
      return static_cast<std::uint16_t>(j.get<std::uint64_t>());
    const std::string shown =
        negative ? std::to_string(j.get<std::int64_t>()) : std::to_string(j.get<std::uint64_t>());
    return std::unexpected(
        fail(key, fmt::format("invalid value: integer `{}`, expected u16", shown)));
  }
  return std::unexpected(fail(key, mismatch(j, "u16")));
}

std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return std::unexpected(fail(key, mismatch(**v, "a boolean")));
  return (*v)->get<bool>();
}

std::expected<std::vector<std::string>, std::string> CommandArgs::texts(
    std::string_view key) const {
  auto v = lookup(key, false);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected(fail(key, mismatch(**v, "a sequence")));
  std::vector<std::string> out;
  for (const auto& item : **v) {
    // One non-string element fails the whole list; no partial list is returned.
    if (!item.is_string()) return std::unexpected(fail(key, mismatch(item, "a string")));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace morva_desktop
