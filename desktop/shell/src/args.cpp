/*
 * Formats the two refusal texts for command arguments: one for a present key whose value is
 * unusable, one for a required key that is absent.
 */
#include <fmt/format.h>

#include <morva_shell/args.hpp>

namespace morva_shell {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

}  // namespace morva_shell
