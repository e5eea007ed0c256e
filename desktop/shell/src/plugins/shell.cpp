// The shell-access service: opening an address with the system's handler.
// The service has no settings, so its built-in pattern decides, with \w in
// its Unicode meaning; addresses holding control, white-space or format
// characters are refused as well.
#include <fmt/format.h>

#include <morva_runner/executor/search/regex.hpp>
#include <morva_shell/opener.hpp>

#include "plugins/args.hpp"
#include "plugins/plugin_table.hpp"

namespace morva_shell::plugins {

bool open_allowed(std::string_view address) {
  static const auto pattern = morva_runner::executor::search::UnicodeRegex::compile(
      R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  const char* end = nullptr;
  if (!g_utf8_validate(address.data(), static_cast<gssize>(address.size()), &end)) return false;
  for (const char* p = address.data(); p < end; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (c == 0 || g_unichar_iscntrl(c) || g_unichar_isspace(c) ||
        g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR || g_unichar_type(c) == G_UNICODE_FORMAT)
      return false;
  }
  return pattern && pattern->search(address);
}

std::expected<void, std::string> open_external(const std::string& address) {
  if (!open_allowed(address))
    return std::unexpected(
        "plugin:shell|open refused: the address does not match the allowed pattern");
  if (auto opened = open_with_system(address); !opened)
    return std::unexpected(fmt::format("Failed to open URL: {}", opened.error()));
  return {};
}

namespace {

void open(const AppHandle&, Invoke& call) {
  auto address = required_arg<std::string>(call, "path", Wording::call_key);
  if (!address) return answer(call, std::unexpected(address.error()));
  if (auto opened = open_external(*address); !opened)
    return answer(call, std::unexpected(opened.error()));
  answer(call, Json(nullptr));
}

constexpr PluginCommand table[] = {
    {"plugin:shell|open", open},
};

}  // namespace

std::span<const PluginCommand> shell_commands() {
  return table;
}

}  // namespace morva_shell::plugins
