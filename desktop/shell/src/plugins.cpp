// The built-in services' commands that a page may be granted. Only what the
// application uses is here; every other granted name is refused by text.
#include <fmt/format.h>

#include <regex>

#include "app_core.hpp"

namespace morva_shell {

namespace {

// The shell-access service's built-in rule for addresses it opens.
bool open_allowed(const std::string& address) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(address, pattern);
}

void shell_open(Invoke& call) {
  const auto* args = std::get_if<Json>(&call.body);
  if (!args || !args->is_object() || !args->contains("path") || !(*args)["path"].is_string()) {
    call.responder.reject("invalid args `path` for command `open`: expected a text");
    return;
  }
  auto address = (*args)["path"].get<std::string>();
  if (!open_allowed(address)) {
    call.responder.reject(
        "plugin:shell|open refused: the address does not match the allowed pattern");
    return;
  }
  // Without DO_NOT_REAP_CHILD glib double-forks, so no zombie is left.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), address.data(), nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    std::string text = fmt::format("Failed to open URL: {}", error->message);
    g_error_free(error);
    call.responder.reject(text);
    return;
  }
  call.responder.resolve(nullptr);
}

}  // namespace

void run_plugin_command(const AppHandle& app, Invoke& call) {
  const std::string& name = call.command;
  if (name == "plugin:shell|open" && app.core()->has_service(Service::shell_access)) {
    shell_open(call);
  } else if (name == "plugin:process|restart" && app.core()->has_service(Service::process)) {
    call.responder.resolve(nullptr);
    app.restart();
  } else {
    call.responder.reject(fmt::format("{} is not available in this application", name));
  }
}

}  // namespace morva_shell
