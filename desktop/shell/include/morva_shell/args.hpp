// The texts of a command call whose arguments cannot be read, the same for
// the shell's commands and the host's.
#pragma once

#include <string>
#include <string_view>

namespace morva_shell {

// "invalid args `{key}` for command `{command}`: {why}"
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command,
                                       std::string_view why);

// "command {command} missing required key {key}"
[[nodiscard]] std::string missing_key(std::string_view command, std::string_view key);

}  // namespace morva_shell
