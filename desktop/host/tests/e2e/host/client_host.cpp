// The desktop host with the real web client, re-addressed at run time: the
// client's built-in service address (MORVA_E2E_BUILT_SERVICE_URL) becomes
// MORVA_E2E_SERVICE_URL in the files it is served, so each test can run its
// stand-in service on a port of its own.
#include <cstdlib>
#include <string>
#include <web_client.hpp>

#include "app/startup.hpp"

int main() {
  const char* wanted = std::getenv("MORVA_E2E_SERVICE_URL");
  const std::string built = MORVA_E2E_BUILT_SERVICE_URL;
  morva_desktop::app::run(
      morva_desktop::assets::web_client(), "", [&](morva_shell::Context& context) {
        if (!wanted || built.empty()) return;
        context.assets = [serve = std::move(context.assets), to = std::string(wanted),
                          built](std::string_view url) {
          auto answer = serve(url);
          for (auto at = answer.body.find(built); at != std::string::npos;
               at = answer.body.find(built, at + to.size()))
            answer.body.replace(at, built.size(), to);
          return answer;
        };
      });
}
