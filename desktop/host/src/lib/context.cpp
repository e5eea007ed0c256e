/*
 * Builds the shell context for the desktop host: fixed product data, one window labelled "main",
 * the command grants, and an asset handler that answers each URL from the embedded table.
 */
#include "lib/context.hpp"

#include "assets/serve.hpp"

namespace morva_desktop {

morva_shell::PermissionAuthority permission_authority() {
  // Both plugin commands below share this one grant for the window "main".
  const morva_shell::CommandGrant main_local{{"main"}, true};
  return morva_shell::PermissionAuthority({
      {"plugin:shell|open", {main_local}},
      {"plugin:process|restart", {main_local}},
  });
}

morva_shell::WindowSettings main_window_settings() {
  morva_shell::WindowSettings w;
  w.label = "main";
  w.title = product_name;
  w.url = "index.html";
  w.width = 1280;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  w.center = true;
  w.resizable = true;
  w.visible = true;
  w.focus = true;
  w.create = true;
  return w;
}

namespace run {

std::expected<morva_shell::Context, std::string> inner(const assets::AssetTable& table) {
  morva_shell::Context context;
  context.product_name = product_name;
  context.version = product_version;
  context.identifier = product_identifier;
  context.windows = {main_window_settings()};
  context.permissions = permission_authority();
  const assets::AssetTable* assets = &table;  // constant data of the program
  // The handler keeps only a pointer, so the table must outlive the context. The content_type
  // field is not passed on because the same value already travels in the headers.
  context.assets = [assets](std::string_view url) {
    auto answer = assets::serve_url(*assets, url, morva_shell::app_origin);
    return morva_shell::SchemeResponse{answer.status, std::move(answer.headers),
                                       std::move(answer.body)};
  };
  return context;
}

}  // namespace run
}  // namespace morva_desktop
