/*
 * Builds the argument-error texts for plugin commands and finds one named argument in a call's
 * JSON body; the two error helpers name the command by its short name or its full call key,
 * according to the Wording.
 */
#include "args.hpp"

#include <fmt/format.h>

#include <morva_shell/args.hpp>

namespace morva_shell::plugins {

std::string_view command_name(std::string_view key) {
  auto bar = key.find('|');
  return bar == std::string_view::npos ? key : key.substr(bar + 1);
}

std::string bad_arg(const Invoke& call, std::string_view key, std::string_view reason,
                    Wording wording) {
  const std::string_view command =
      wording == Wording::call_key ? std::string_view(call.command) : command_name(call.command);
  return invalid_args(key, command, reason);
}

std::string fmt_missing(const Invoke& call, std::string_view key, Wording wording) {
  if (wording == Wording::call_key) return fmt::format("missing required key {}", key);
  return missing_key(command_name(call.command), key);
}

// A body held as raw bytes rather than JSON gives null, as does a JSON body that is an array or a
// scalar.
const Json* find_arg(const Invoke& call, std::string_view key) {
  const auto* body = std::get_if<Json>(&call.body);
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

}  // namespace morva_shell::plugins
