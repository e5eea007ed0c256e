// The desktop host as a test build of version MORVA_E2E_VERSION whose
// updater asks MORVA_E2E_UPDATE_ENDPOINT and trusts MORVA_E2E_UPDATE_PUBKEY
// (both set by the test at run time), with the update test page, or the
// real web client when MORVA_E2E_UPDATE_PAGE is "client".
#include <cstdlib>
#include <e2e_update_site.hpp>
#include <string_view>
#include <web_client.hpp>

#include "app/startup.hpp"

int main() {
  const char* page = std::getenv("MORVA_E2E_UPDATE_PAGE");
  const bool client = page && std::string_view(page) == "client";
  morva_desktop::app::run(
      client ? morva_desktop::assets::web_client() : morva_desktop::assets::e2e_update_site(), "",
      [](morva_shell::Context& context) {
        context.version = MORVA_E2E_VERSION;
        context.package.version = *morva_shell::SemVer::parse(MORVA_E2E_VERSION);
        const char* endpoint = std::getenv("MORVA_E2E_UPDATE_ENDPOINT");
        const char* pubkey = std::getenv("MORVA_E2E_UPDATE_PUBKEY");
        if (endpoint && pubkey)
          context.components["updater"] = {{"endpoints", {endpoint}}, {"pubkey", pubkey}};
      });
}
