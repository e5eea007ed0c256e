// The host's command dispatcher: the thirteen host commands, matched byte for
// byte. Four run inside the call on the main thread; nine run as tasks on
// the asynchronous runtime and answer the page when they end.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <morva_runner/runtime/runtime.hpp>
#include <morva_shell/app.hpp>
#include <morva_shell/opener.hpp>
#include <span>
#include <string>
#include <string_view>

namespace morva_desktop::app {

// Starts the system's opener for `url` without waiting for it; the error is
// the system's description. Tests put a recorder in its place.
using OpenUrl = std::function<std::expected<void, std::string>(const std::string& url)>;

// The thirteen names, in the table's order.
[[nodiscard]] std::span<const std::string_view> host_command_names();

class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::shared_ptr<morva_runner::runtime::Runtime> runtime,
                             OpenUrl open_url = morva_shell::open_with_system)
      : runtime_(std::move(runtime)), open_url_(std::move(open_url)) {}

  // False for a name outside the table; the call is then left untouched.
  bool operator()(const morva_shell::AppHandle& app, morva_shell::Invoke& call) const;

 private:
  std::shared_ptr<morva_runner::runtime::Runtime> runtime_;
  OpenUrl open_url_;
};

}  // namespace morva_desktop::app
