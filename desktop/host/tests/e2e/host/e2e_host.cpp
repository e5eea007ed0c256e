// The desktop host with the end-to-end test page as its web client.
// MORVA_E2E_PAGE_QUERY, when set, is added to the page's address as its
// query: tests hand the page values known only at run time (a server's
// address) that way.
#include <cstdlib>
#include <e2e_site.hpp>

#include "app/startup.hpp"

int main() {
  const char* query = std::getenv("MORVA_E2E_PAGE_QUERY");
  morva_desktop::app::run(morva_desktop::assets::e2e_site(), query ? query : "");
}
