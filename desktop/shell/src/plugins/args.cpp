#include "args.hpp"

#include <fmt/format.h>

namespace morva_shell::plugins {

std::string_view command_name(std::string_view key) {
  auto bar = key.find('|');
  return bar == std::string_view::npos ? key : key.substr(bar + 1);
}

std::string bad_arg(const Invoke& call, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_name(call.command),
                     reason);
}

std::string fmt_missing(const Invoke& call, std::string_view key) {
  return fmt::format("command {} missing required key {}", command_name(call.command), key);
}

const Json* find_arg(const Invoke& call, std::string_view key) {
  const auto* body = std::get_if<Json>(&call.body);
  if (!body || !body->is_object()) return nullptr;
  auto it = body->find(key);
  return it == body->end() ? nullptr : &*it;
}

}  // namespace morva_shell::plugins
