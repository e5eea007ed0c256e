// The desktop host with the end-to-end test page as its web client.
// MORVA_E2E_PAGE_QUERY, when set, is added to the page's address as its
// query: tests hand the page values known only at run time (a server's
// address) that way.
#include <cstdio>
#include <cstdlib>
#include <e2e_site.hpp>
#include <memory>
#include <morva_runner/runtime/runtime.hpp>
#include <morva_runner/util/log.hpp>
#include <string>

#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/startup.hpp"

namespace {

// run_app, with the window's address changed; run_app takes no address,
// so the two must be kept alike.
int run_with_query(const std::string& query) {
  morva_runner::log::init_from_env();
  static auto rt = std::make_shared<morva_runner::runtime::Runtime>();
  morva_shell::Builder builder;
  builder.service(morva_shell::Service::shell_access)
      .service(morva_shell::Service::updater)
      .service(morva_shell::Service::process)
      .setup([](const morva_shell::AppHandle& app) { return morva_desktop::setup(app, rt); })
      .invoke_handler(morva_desktop::CommandDispatcher(rt));
  auto context = morva_desktop::run::inner(morva_desktop::assets::e2e_site());
  if (!context) {
    std::fprintf(stderr, "context: %s\n", context.error().c_str());
    return 101;
  }
  for (auto& window : context->windows) window.url += "?" + query;
  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 101;
  }
  app->run(morva_desktop::on_run_event);
}

}  // namespace

int main() {
  const char* query = std::getenv("MORVA_E2E_PAGE_QUERY");
  if (query && *query) return run_with_query(query);
  morva_desktop::run_app(morva_desktop::assets::e2e_site());
}
