// The desktop host with the end-to-end test page as its web client.
#include <e2e_site.hpp>

#include "lib/startup.hpp"

int main() {
  morva_desktop::run_app(morva_desktop::assets::e2e_site());
}
