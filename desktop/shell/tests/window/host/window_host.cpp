// A shell application for the window tests: the window "main" with the
// application's settings, every window, web-view, image, menu, tray and
// resources command granted to it, and a test page that loads the page-side
// members from the source tree. Two host commands talk to the test:
// e2e_report appends "<name>:<json>" lines to $MORVA_E2E_REPORT and
// e2e_step answers the current content of $MORVA_E2E_STEP. The page reads
// the PNG named by $MORVA_E2E_IMAGE as "/icon.png" and by its path.
#include <cstdio>
#include <fstream>
#include <morva_runner/log/log.hpp>
#include <morva_shell/app.hpp>
#include <sstream>

#include "app_core.hpp"
#include "plugins/plugin_table.hpp"

namespace {

using namespace morva_shell;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::vector<std::span<const plugins::PluginCommand>> tables() {
  return {plugins::event_commands(),     plugins::image_commands(), plugins::menu_commands(),
          plugins::resources_commands(), plugins::tray_commands(),  plugins::webview_commands(),
          plugins::window_commands()};
}

SchemeResponse serve(std::string_view url) {
  std::string path(url.substr(std::min(url.size(), std::string_view(app_origin).size())));
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  if (path == "/" || path.empty()) path = "/index.html";
  auto answer = [](std::string type, std::string body) {
    return SchemeResponse{200, {{"Content-Type", std::move(type)}}, std::move(body)};
  };
  const std::string image = env_or("MORVA_E2E_IMAGE", "");
  if (path == "/config.json") return answer("application/json", Json{{"imagePath", image}}.dump());
  if (path == "/icon.png") return answer("image/png", read_text(image));
  if (path == "/index.html")
    return answer("text/html", read_text(MORVA_WINDOW_SITE_DIR "/index.html"));
  if (path == "/checks.js")
    return answer("text/javascript", read_text(MORVA_WINDOW_SITE_DIR "/checks.js"));
  return SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"};
}

bool host_command(const AppHandle&, Invoke& call) {
  const auto* args = std::get_if<Json>(&call.body);
  if (call.command == "e2e_report" && args && args->is_object()) {
    std::ofstream out(env_or("MORVA_E2E_REPORT", "/dev/null"), std::ios::app);
    out << args->value("name", "?") << ':'
        << args->value("value", Json()).dump(-1, ' ', false, Json::error_handler_t::replace)
        << '\n';
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command == "e2e_step") {
    call.responder.resolve(read_text(env_or("MORVA_E2E_STEP", "/dev/null")));
    return true;
  }
  return false;
}

}  // namespace

int main() {
  morva_runner::log::init_from_env();
  WindowSettings main_window;
  main_window.center = true;
  main_window.width = 1280;
  main_window.height = 800;
  main_window.min_width = 900;
  main_window.min_height = 600;
  main_window.title = "Morva";
  main_window.title_bar_style = TitleBarStyle::overlay;
  main_window.traffic_light_position = LogicalPosition{16, 22};
  main_window.hidden_title = true;
  // Other keys, set the other way, for the test of what they change.
  if (std::getenv("MORVA_E2E_OTHER_WINDOW")) {
    main_window.center = false;
    main_window.x = 100;
    main_window.y = 80;
    main_window.width = 700;
    main_window.height = 500;
    main_window.min_width.reset();
    main_window.min_height.reset();
    main_window.max_width = 1000;
    main_window.max_height = 700;
    main_window.resizable = false;
    main_window.maximizable = false;
    main_window.minimizable = false;
    main_window.closable = false;
    main_window.decorations = false;
    main_window.always_on_top = true;
    main_window.skip_taskbar = true;
    main_window.visible_on_all_workspaces = true;
    main_window.theme = Theme::dark;
    main_window.title = "Other";
    main_window.user_agent = "MorvaTest/1.0";
    main_window.background_color = Rgba{10, 20, 30, 255};
  }

  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants;
  for (auto table : tables())
    for (const auto& command : table)
      grants[std::string(command.key)] = {CommandGrant{ExecutionContext::local, {"main"}, {}}};

  Context context;
  context.product_name = "Morva";
  context.version = "0.0.0";
  context.identifier = "test.morva.window";
  context.windows = {main_window};
  context.permissions = PermissionAuthority({}, std::move(grants));
  context.assets = serve;
  context.scripts = builtin_global_api_scripts();

  auto app = Builder().invoke_handler(host_command).build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  app->run([](const AppHandle&, const RunEvent&) {});
}
