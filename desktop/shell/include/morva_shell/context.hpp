// Everything the shell needs to build the application, made once at
// start-up and read-only afterwards.
#pragma once

#include <morva_shell/image.hpp>
#include <morva_shell/permissions.hpp>
#include <morva_shell/scheme.hpp>
#include <morva_shell/window_settings.hpp>
#include <optional>
#include <string>
#include <vector>

namespace morva_shell {

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the data directory of the web views
  std::vector<WindowSettings> windows;
  PermissionAuthority permissions;
  AssetProvider assets;
  std::optional<Image> default_window_icon;
};

}  // namespace morva_shell
