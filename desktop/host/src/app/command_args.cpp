/*
 * Implements the typed accessors of CommandArgs. Each accessor calls read<T>, which wraps T in a
 * one-field record so that a single key is read by the same field reader as multi-key records.
 * That reader asks lookup for the key's JSON value and then converts it. Every failure passes
 * through fail, so the page always gets invalid_args text naming the key and the command.
 */
#include "app/command_args.hpp"

#include <fmt/format.h>

#include <morva_runner/protocol/json.hpp>
#include <morva_shell/args.hpp>

#include "app/arg_fields.hpp"

namespace morva_desktop::app {

std::string describe_json(const Json& value) {
  // The runner's readers name values the same way.
  return morva_runner::protocol::describe_value(value);
}

std::string CommandArgs::fail(std::string_view key, std::string_view why) const {
  return morva_shell::invalid_args(key, command_, why);
}

std::expected<const Json*, std::string> CommandArgs::lookup(std::string_view key,
                                                            bool optional) const {
  const auto* json = std::get_if<Json>(&body_);
  // A bytes payload fails for every key, optional or required, because there is no object to
  // search.
  if (!json)
    return std::unexpected(fail(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes "
                         "payload",
                         command_, key)));
  const Json* found = nullptr;
  // A JSON body that is not an object is treated as if every key were absent.
  if (json->is_object()) {
    auto it = json->find(key);
    if (it != json->end()) found = &*it;
  }
  // JSON null counts as absent only for optional keys; a required key holding null is returned as
  // found, and the field reader decides whether it is refused.
  if (optional && found && found->is_null()) found = nullptr;
  if (!found && !optional)
    return std::unexpected(fail(key, morva_shell::missing_key(command_, key)));
  return found;
}

template <class T>
std::expected<T, std::string> CommandArgs::read(std::string_view key) const {
  // The one-field record lets a single key reuse the runner's field tables. When T is
  // std::optional, the field is built as optional, so an absent key or null leaves value empty.
  struct One {
    T value{};
  };
  arg_fields::Field<One> field;
  if constexpr (arg_fields::detail::is_optional_v<T>)
    field = arg_fields::optional<&One::value>(key);
  else
    field = arg_fields::required<&One::value>(key);
  One out;
  if (auto done = arg_fields::read_field(*this, field, out); !done)
    return std::unexpected(done.error());
  return std::move(out.value);
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  return read<std::string>(key);
}
std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(
    std::string_view key) const {
  return read<std::optional<std::string>>(key);
}
std::expected<std::uint16_t, std::string> CommandArgs::u16(std::string_view key) const {
  return read<std::uint16_t>(key);
}
std::expected<bool, std::string> CommandArgs::boolean(std::string_view key) const {
  return read<bool>(key);
}
std::expected<std::vector<std::string>, std::string> CommandArgs::texts(
    std::string_view key) const {
  return read<std::vector<std::string>>(key);
}

}  // namespace morva_desktop::app
