/*
 * Builds the shell's Context from the generated app data together with the host's own constants.
 * build_context fills the package, window, security, build, bundle, updater and asset-serving
 * parts, then adds the permission authority built from the generated manifests and grants. Parsing
 * the version, normalising the development URL and expanding the grants can each fail; the first
 * failure stops the build and its error text is returned unchanged. The asset callback keeps a
 * pointer to the caller's table, so that table must outlive the returned context.
 */
#include "app/context.hpp"

#include <glib.h>

#include <app_context_data.hpp>

#include "assets/serve.hpp"

namespace morva_desktop::app {

namespace gen = generated;

// This is checked at compile time, so a mismatch between app.json and the host's constants stops
// the build rather than failing at run time.
static_assert(gen::product_name == product_name && gen::version == product_version &&
                  gen::identifier == product_identifier,
              "desktop/host/app.json and the host's constants disagree");

morva_shell::Manifests permission_manifests() {
  morva_shell::Manifests out;
  // Each generated component becomes a manifest keyed by its component name, built from that
  // component's commands and default set.
  for (const auto& m : gen::manifests)
    out.emplace(std::string(m.component),
                morva_shell::manifest_from_commands(m.commands, m.default_set));
  return out;
}

std::expected<morva_shell::PermissionAuthority, std::string> permission_authority() {
  auto manifests = permission_manifests();
  morva_shell::CommandGrant grant;
  // One grant template applies to every entry. It is restricted to local execution when
  // granted_local_only is set, otherwise remote, and it carries the generated window patterns.
  grant.context = gen::granted_local_only ? morva_shell::ExecutionContext::local
                                          : morva_shell::ExecutionContext::remote;
  grant.window_patterns.assign(gen::granted_windows.begin(), gen::granted_windows.end());
  auto grants = morva_shell::expand_grants(manifests, gen::granted_entries, grant);
  if (!grants) return std::unexpected(grants.error());
  return morva_shell::PermissionAuthority(std::move(manifests), std::move(*grants));
}

morva_shell::WindowSettings main_window_settings() {
  using namespace morva_shell;
  WindowSettings w;
  // Every key of the window format, in its order; unset keys stay empty.
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.user_agent.reset();
  w.drag_drop_enabled = true;
  w.center = true;
  w.x.reset();
  w.y.reset();
  w.width = 1280;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  w.max_width.reset();
  w.max_height.reset();
  w.prevent_overflow.reset();
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.title = product_name;
  w.fullscreen = false;
  w.focus = true;
  w.focusable = true;
  w.transparent = false;
  w.maximized = false;
  w.visible = true;
  w.decorations = true;
  w.always_on_bottom = false;
  w.always_on_top = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.skip_taskbar = false;
  w.window_classname.reset();
  w.theme.reset();
  w.title_bar_style = TitleBarStyle::overlay;
  w.traffic_light_position = LogicalPosition{16, 22};
  w.hidden_title = true;
  w.accept_first_mouse = false;
  w.tabbing_identifier.reset();
  w.additional_browser_args.reset();
  w.shadow = true;
  w.window_effects.reset();
  w.incognito = false;
  w.parent.reset();
  w.proxy_url.reset();
  w.zoom_hotkeys_enabled = false;
  w.browser_extensions_enabled = false;
  w.use_https_scheme = false;
  w.devtools.reset();
  w.background_color.reset();
  w.background_throttling.reset();
  w.javascript_disabled = false;
  w.allow_link_preview = true;
  w.disable_input_accessory_view = false;
  w.data_directory.reset();
  w.data_store_identifier.reset();
  w.scroll_bar_style = ScrollBarStyle::default_style;
  return w;
}

namespace {

std::vector<std::string> texts(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

// The development address, checked and written in its normal form.
std::expected<std::string, std::string> parse_url(std::string_view text) {
  GError* error = nullptr;
  const std::string owned(text);
  // g_uri_parse accepts only an absolute URI, so a relative text such as "index.html" is refused
  // here.
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) {
    // GLib may leave error unset, so a fixed text stands in for its message.
    std::string why = error ? error->message : "not a URL";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  // The text is rebuilt from the parsed parts. It is newly allocated, so it is copied before
  // g_free, and the parsed URI is released afterwards.
  gchar* normal = g_uri_to_string(uri);
  std::string out(normal);
  g_free(normal);
  g_uri_unref(uri);
  return out;
}

}  // namespace

std::expected<morva_shell::Context, std::string> build_context(const assets::AssetTable& table) {
  morva_shell::Context context;
  context.product_name = gen::product_name;
  context.version = gen::version;
  context.identifier = gen::identifier;
  // The generated version must parse as a semantic version, or no context is built.
  auto version = morva_shell::SemVer::parse(gen::version);
  if (!version) return std::unexpected(version.error());
  context.package = {std::string(gen::package_display_name), std::move(*version),
                     std::string(gen::authors), std::string(gen::description),
                     std::string(gen::package_name)};
  context.app = {gen::global_api_object, gen::macos_private_api};
  context.windows = {main_window_settings()};
  context.security.asset_protocol_enabled = gen::asset_protocol_enabled;
  context.security.asset_protocol_paths = texts(gen::asset_protocol_paths);
  context.security.capabilities = texts(gen::capabilities);
  // Any pattern other than exactly "no-isolation" turns isolation on.
  context.security.isolation = gen::security_pattern != "no-isolation";
  auto dev_url = parse_url(gen::dev_url);
  if (!dev_url) return std::unexpected(dev_url.error());
  context.build = {std::string(gen::frontend_dist), std::move(*dev_url)};
  context.bundle.icons = texts(gen::bundle_icons);
  context.components.emplace("updater",
                             morva_shell::Json{{"endpoints", {std::string(gen::updater_endpoint)}},
                                               {"pubkey", std::string(gen::updater_pubkey)}});
  auto authority = permission_authority();
  if (!authority) return std::unexpected(authority.error());
  context.permissions = std::move(*authority);
  const assets::AssetTable* assets = &table;  // constant data of the program
  // Every scheme request is answered from the same table with the app origin. Only the status,
  // headers and body reach the shell's response.
  context.assets = [assets](std::string_view url) {
    auto answer = assets::serve_url(*assets, url, morva_shell::app_origin);
    return morva_shell::SchemeResponse{answer.status, std::move(answer.headers),
                                       std::move(answer.body)};
  };
  context.default_window_icon =
      morva_shell::IconView{gen::window_icon_width, gen::window_icon_height, gen::window_icon_rgba};
  // The built-in scripts are installed only when the global API object is enabled; otherwise
  // scripts keeps its default.
  if (gen::global_api_object) context.scripts = morva_shell::builtin_global_api_scripts();
  return context;
}

}  // namespace morva_desktop::app
