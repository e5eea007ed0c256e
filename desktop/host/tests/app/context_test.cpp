// The compiled application context: configuration, permission set and page
// scripts, against the values the application is defined by.
#include "app/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <morva_runner/util/base64.hpp>
#include <regex>
#include <set>
#include <sstream>

namespace morva_desktop::app {
namespace {

using morva_shell::Caller;

// A value-initialised asset table, so the context is built without page assets.
const assets::AssetTableData empty_table{};

// Each test builds its own context this way; a build error is printed with the failed expectation.
morva_shell::Context built() {
  auto context = build_context(assets::AssetTable(empty_table));
  EXPECT_TRUE(context) << context.error();
  return std::move(*context);
}

// Splits on whitespace, so the command lists below can be written as one space-separated string;
// empty text gives an empty vector.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Turns command names into permission identifiers, e.g. "emit_to" becomes "allow-emit-to", the
// naming that ManifestsCommandsAndPermissions checks.
std::vector<std::string> allow(const std::string& commands) {
  auto out = words(commands);
  for (auto& w : out) {
    std::replace(w.begin(), w.end(), '_', '-');
    w = "allow-" + w;
  }
  return out;
}

// 22 commands, the count given for core:menu in the manifest table.
const std::string menu_cmds =
    "append create_default get insert is_checked is_enabled items new popup prepend remove "
    "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
    "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text";
// 11 commands, the count given for core:tray.
const std::string tray_cmds =
    "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
    "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible";
// 26 of the 76 core:window commands; the grants add start_dragging to these.
const std::string window_defaults =
    "get_all_windows scale_factor inner_position outer_position inner_size outer_size "
    "is_fullscreen is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable "
    "is_minimizable is_closable is_visible is_enabled title current_monitor primary_monitor "
    "monitor_from_point available_monitors cursor_position theme is_always_on_top "
    "internal_toggle_maximize";

// The map gives each manifest's command count; each command has one allow and one deny permission,
// hence twice the count.
TEST(PermissionSetTest, ManifestsCommandsAndPermissions) {
  auto manifests = permission_manifests();
  const std::map<std::string, std::size_t> commands = {
      {"core", 0},          {"core:app", 14},    {"core:event", 4},     {"core:image", 5},
      {"core:menu", 22},    {"core:path", 8},    {"core:resources", 1}, {"core:tray", 11},
      {"core:webview", 18}, {"core:window", 76}, {"process", 2},        {"shell", 5},
      {"updater", 4}};
  // With 13 manifests, 13 map entries and every name found in the map, the manifest names equal
  // the map's keys exactly.
  ASSERT_EQ(manifests.size(), 13u);
  std::size_t total = 0;
  for (const auto& [name, manifest] : manifests) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(commands.contains(name));
    // For example core:window, with 76 commands, must have 152 permissions.
    EXPECT_EQ(manifest.permissions.size(), 2 * commands.at(name));
    total += manifest.permissions.size();
    EXPECT_EQ(manifest.default_set.identifier, "default");
    EXPECT_TRUE(manifest.default_set.description.empty());
    // Each permission allows or denies exactly the command it is named after.
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(p.identifier, id);
      // A permission names exactly one command, either allowed or denied, never both.
      EXPECT_EQ(p.allow.size() + p.deny.size(), 1u) << id;
      const auto& cmd = p.allow.empty() ? p.deny.front() : p.allow.front();
      std::string dashed = cmd;
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      // For example a deny of "emit_to" must be named "deny-emit-to".
      EXPECT_EQ(id, (p.allow.empty() ? "deny-" : "allow-") + dashed);
    }
  }
  // 0 + 14 + 4 + 5 + 22 + 8 + 1 + 11 + 18 + 76 + 2 + 5 + 4 = 170 commands, so 340 permissions.
  EXPECT_EQ(total / 2, 170u);
  EXPECT_EQ(total, 340u);
}

// Vector equality checks order as well as membership; the "core" set lists the other core
// manifests' default sets rather than single permissions.
TEST(PermissionSetTest, DefaultSetsInOrder) {
  auto manifests = permission_manifests();
  const std::map<std::string, std::vector<std::string>> expected = {
      {"core",
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app", allow("version name shell_version identifier bundle_type register_listener "
                         "remove_listener")},
      {"core:event", allow("listen unlisten emit emit_to")},
      {"core:image", allow("new from_bytes from_path rgba size")},
      {"core:menu", allow(menu_cmds)},
      {"core:path", allow("resolve_directory resolve normalize join dirname extname basename "
                          "is_absolute")},
      {"core:resources", allow("close")},
      {"core:tray", allow(tray_cmds)},
      {"core:webview",
       allow("get_all_webviews webview_position webview_size internal_toggle_devtools")},
      {"core:window", allow(window_defaults)},
      {"process", allow("exit restart")},
      {"shell", allow("open")},
      {"updater", allow("check download install download_and_install")},
  };
  for (const auto& [name, set] : expected) {
    SCOPED_TRACE(name);
    // at() throws for a missing manifest, which fails the test.
    EXPECT_EQ(manifests.at(name).default_set.permissions, set);
  }
}

// The grants differ from the default sets: process keeps only restart, window adds start_dragging,
// and the "core" set of sets has no entry; keys take the form plugin:<component>|<command>.
TEST(PermissionSetTest, TheGrantsAreTheByComponentTable) {
  const std::map<std::string, std::string> by_component = {
      {"app",
       "version name shell_version identifier bundle_type register_listener "
       "remove_listener"},
      {"event", "listen unlisten emit emit_to"},
      {"image", "new from_bytes from_path rgba size"},
      {"menu", menu_cmds},
      {"path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
      {"resources", "close"},
      {"tray", tray_cmds},
      {"webview", "get_all_webviews webview_position webview_size internal_toggle_devtools"},
      {"window", window_defaults + " start_dragging"},
      {"shell", "open"},
      {"process", "restart"},
      {"updater", "check download install download_and_install"},
  };
  std::set<std::string> expected;
  for (const auto& [component, commands] : by_component)
    for (const auto& c : words(commands)) expected.insert("plugin:" + component + "|" + c);
  // 7 + 4 + 5 + 22 + 8 + 1 + 11 + 4 + 27 + 1 + 1 + 4 = 95; since this is a set, a command listed
  // twice would leave fewer.
  ASSERT_EQ(expected.size(), 95u);

  auto authority = permission_authority();
  ASSERT_TRUE(authority) << authority.error();
  std::set<std::string> keys;
  // Each key carries one grant: local context, window pattern "main" only, and no webview
  // patterns.
  for (const auto& [key, grants] : authority->grants()) {
    keys.insert(key);
    SCOPED_TRACE(key);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].context, morva_shell::ExecutionContext::local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
  }
  // Set equality rules out both extra and missing keys.
  EXPECT_EQ(keys, expected);
}

TEST(PermissionSetTest, TheAuthorityAnswersByCommandWindowWebviewAndOrigin) {
  auto authority = permission_authority();
  ASSERT_TRUE(authority);
  const std::string app(morva_shell::app_origin);
  struct Case {
    std::string command, window, webview, origin;
    bool allowed;
  };
  // Plugin commands pass only for the "main" window and the app origin. The webview label plays no
  // part ("inner" under "main" passes), but a "main" webview in a "settings" window fails. A
  // command without the plugin: prefix, such as runner_status, passes from any window and origin.
  const std::vector<Case> cases = {
      {"plugin:process|restart", "main", "main", app, true},
      {"plugin:process|exit", "main", "main", app, false},
      {"plugin:shell|open", "main", "main", app, true},
      {"plugin:shell|execute", "main", "main", app, false},
      {"plugin:shell|spawn", "main", "main", app, false},
      {"plugin:shell|kill", "main", "main", app, false},
      {"plugin:shell|stdin_write", "main", "main", app, false},
      {"plugin:window|start_dragging", "main", "main", app, true},
      {"plugin:window|set_size", "main", "main", app, false},
      {"plugin:window|close", "main", "main", app, false},
      {"plugin:window|minimize", "main", "main", app, false},
      {"plugin:updater|check", "main", "main", app, true},
      {"plugin:updater|download", "main", "main", app, true},
      {"plugin:updater|install", "main", "main", app, true},
      {"plugin:updater|download_and_install", "main", "main", app, true},
      {"plugin:app|version", "main", "main", app, true},
      {"plugin:app|app_hide", "main", "main", app, false},
      {"plugin:app|version", "settings", "settings", app, false},
      {"plugin:app|version", "settings", "main", app, false},
      {"plugin:app|version", "main", "inner", app, true},
      {"plugin:app|version", "main", "main", "https://example.com", false},
      {"plugin:app|version", "main", "main", "", false},
      {"runner_status", "settings", "settings", "https://example.com", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.window + "/" + c.webview + " " + c.origin);
    // Caller takes window, webview and origin in that order.
    EXPECT_EQ(authority->allows(c.command, Caller{c.window, c.webview, c.origin}), c.allowed);
  }
}

TEST(ApplicationContextTest, PackageConfigurationAndScripts) {
  auto context = built();
  EXPECT_EQ(context.product_name, "Morva");
  EXPECT_EQ(context.package.name, "Morva");
  EXPECT_EQ(context.package.crate_name, "morva-desktop");
  EXPECT_TRUE(context.package.authors.empty());
  EXPECT_TRUE(context.package.description.empty());
  // The version must parse as SemVer with no pre-release or build part, and its string form must
  // match.
  EXPECT_EQ(context.package.version, *morva_shell::SemVer::parse("1.9.94"));
  EXPECT_TRUE(context.package.version.pre.empty() && context.package.version.build.empty());
  EXPECT_EQ(context.version, "1.9.94");
  // A reverse-domain name of 16 characters ending in "desktop".
  EXPECT_EQ(context.identifier.size(), 16u);
  // The pattern needs at least one label between the first and ".desktop", so three labels or
  // more.
  EXPECT_TRUE(std::regex_match(context.identifier,
                               std::regex(R"([a-z][a-z0-9]*(\.[a-z][a-z0-9-]*)+\.desktop)")))
      << context.identifier;

  EXPECT_TRUE(context.app.global_api_object);
  EXPECT_FALSE(context.app.macos_private_api);
  // No content security policy, asset protocol, headers, isolation or capabilities are set in the
  // configuration.
  EXPECT_FALSE(context.security.csp || context.security.dev_csp);
  EXPECT_FALSE(context.security.asset_protocol_enabled);
  EXPECT_TRUE(context.security.asset_protocol_paths.empty());
  EXPECT_TRUE(context.security.headers.empty());
  EXPECT_FALSE(context.security.isolation);
  EXPECT_TRUE(context.security.capabilities.empty());
  // The page files are found relative to the host's folder.
  EXPECT_EQ(context.build.frontend_dist, "../../frontend/web/site");
  EXPECT_TRUE(context.build.dev_url.starts_with("http://localhost")) << context.build.dev_url;
  EXPECT_EQ(context.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png",
                                                            "icons/icon.icns", "icons/icon.ico"}));
  // Exactly one window, labelled "main", the label every grant names.
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& w = context.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Morva");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_TRUE(w.create && w.center && w.resizable && w.maximizable && w.minimizable && w.closable &&
              w.focus && w.focusable && w.visible && w.decorations && w.shadow &&
              w.drag_drop_enabled && w.allow_link_preview && w.hidden_title);
  EXPECT_FALSE(w.fullscreen || w.transparent || w.maximized || w.always_on_top ||
               w.always_on_bottom || w.skip_taskbar || w.incognito || w.javascript_disabled);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  // All optional window fields stay unset.
  EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y || w.theme || w.user_agent || w.devtools);
  EXPECT_EQ(w.title_bar_style, morva_shell::TitleBarStyle::overlay);
  EXPECT_EQ(w.traffic_light_position, (morva_shell::LogicalPosition{16, 22}));

  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32);
  EXPECT_EQ(context.default_window_icon->height, 32);
  // 32 × 32 pixels × 4 RGBA bytes = 4096.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
  // Constant data: a second context points at the same pixels.
  EXPECT_EQ(built().default_window_icon->rgba.data(), context.default_window_icon->rgba.data());

  const auto& scripts = context.scripts;
  // The core script sets a global to api and assigns each member to it; process, shell and updater
  // each come in a script of their own.
  EXPECT_NE(scripts.core.find("window.__MORVA__ = api"), std::string_view::npos);
  for (auto member : {"app", "core", "dpi", "event", "image", "menu", "mocks", "path", "tray",
                      "webview", "webviewWindow", "window"}) {
    SCOPED_TRACE(member);
    // For example the member "window" must appear as "api.window = ".
    EXPECT_NE(scripts.core.find(std::string("api.") + member + " = "), std::string_view::npos);
  }
  EXPECT_NE(scripts.process.find("api.process ="), std::string_view::npos);
  EXPECT_NE(scripts.shell.find("api.shell ="), std::string_view::npos);
  EXPECT_NE(scripts.updater.find("api.updater ="), std::string_view::npos);
}

TEST(ApplicationContextTest, UpdaterSettingsHoldOneEndpointAndTheKey) {
  auto context = built();
  // The updater is the only component with settings, and those hold exactly endpoints and pubkey.
  ASSERT_EQ(context.components.size(), 1u);
  const auto& updater = context.components.at("updater");
  ASSERT_EQ(updater.size(), 2u);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const auto endpoint = updater["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/morva/releases/desktop/latest.json")) << endpoint;
  // The endpoint must be a fixed URL with no '{' in it.
  EXPECT_EQ(endpoint.find('{'), std::string::npos);
  const auto pubkey = updater["pubkey"].get<std::string>();
  // The key must be 152 Base64 characters that decode to text.
  EXPECT_EQ(pubkey.size(), 152u);
  auto decoded = morva_runner::util::base64_decode(pubkey);
  ASSERT_TRUE(decoded) << decoded.error();
  // words splits on whitespace, so lines.back() is the last word of the key line.
  auto lines = words(*decoded);
  EXPECT_TRUE(decoded->starts_with("untrusted comment: "));
  // Two newlines: the comment line and the key line each end with one.
  EXPECT_EQ(std::count(decoded->begin(), decoded->end(), '\n'), 2);
  // The key line: Base64 of "Ed", an 8-byte key id and a 32-byte key.
  auto key = morva_runner::util::base64_decode(lines.back());
  ASSERT_TRUE(key);
  // 2 + 8 + 32 = 42 bytes.
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
}

// The bundle icons are files of desktop/host: three PNGs of their sizes and
// the two formats made from them.
TEST(ApplicationContextTest, BundleIconsExistInTheirFormats) {
  // Reads the first 24 bytes; a missing or shorter file fails the stream and gives an empty
  // string.
  auto head = [](const std::string& name) {
    std::ifstream in(std::filesystem::path(MORVA_HOST_DIR) / name, std::ios::binary);
    std::string bytes(24, '\0');
    in.read(bytes.data(), 24);
    return in ? bytes : std::string();
  };
  auto png_size = [&](const std::string& name) {
    auto h = head(name);
    // Reads a big-endian 32-bit value starting at byte `at`.
    auto be32 = [&](std::size_t at) {
      return (std::uint32_t(std::uint8_t(h[at])) << 24) |
             (std::uint32_t(std::uint8_t(h[at + 1])) << 16) |
             (std::uint32_t(std::uint8_t(h[at + 2])) << 8) | std::uint32_t(std::uint8_t(h[at + 3]));
    };
    EXPECT_TRUE(h.starts_with("\x89PNG\r\n\x1a\n")) << name;
    // A PNG has an 8-byte signature and then the IHDR chunk's length and type, so width and height
    // sit at bytes 16 and 20; a short header gives (0, 0), which fails the size checks.
    return h.size() == 24 ? std::pair(be32(16), be32(20)) : std::pair(0u, 0u);
  };
  EXPECT_EQ(png_size("icons/32x32.png"), std::pair(32u, 32u));
  EXPECT_EQ(png_size("icons/128x128.png"), std::pair(128u, 128u));
  // The @2x variant of 128 × 128 is 256 × 256 pixels.
  EXPECT_EQ(png_size("icons/128x128@2x.png"), std::pair(256u, 256u));
  EXPECT_TRUE(head("icons/icon.icns").starts_with("icns"));
  // An ICO file begins with a reserved zero word and type 1, both little-endian 16-bit values.
  EXPECT_TRUE(head("icons/icon.ico").starts_with(std::string("\0\0\1\0", 4)));
}

}  // namespace
}  // namespace morva_desktop::app
