// Everything the shell needs to build the application, made once at
// start-up and read-only afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <morva_shell/image.hpp>
#include <morva_shell/invoke.hpp>
#include <morva_shell/permissions.hpp>
#include <morva_shell/scheme.hpp>
#include <morva_shell/scripts.hpp>
#include <morva_shell/semver.hpp>
#include <morva_shell/window_settings.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morva_shell {

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package's own name, "morva-desktop"
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_paths;
  std::vector<std::pair<std::string, std::string>> headers;
  bool isolation = false;
  std::vector<std::string> capabilities;
};

struct BuildSettings {
  std::string frontend_dist;
  std::string dev_url;  // parsed and normalised
};

struct BundleSettings {
  std::vector<std::string> icons;
};

struct AppSettings {
  bool global_api_object = true;
  bool macos_private_api = false;
};

// An RGBA image held in the program's constant data.
struct IconView {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the data directory of the web views
  PackageInfo package;
  AppSettings app;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  // Settings of the shell's components by name ("updater").
  std::map<std::string, Json, std::less<>> components;
  PermissionAuthority permissions;
  AssetProvider assets;
  std::optional<IconView> default_window_icon;
  GlobalApiScripts scripts;
};

}  // namespace morva_shell
