#include <web_client.hpp>

#include "lib/startup.hpp"

namespace morva_desktop {

void run() {
  run_app(assets::web_client());
}

int main() {
  run();
  return 0;
}

}  // namespace morva_desktop

int main() {
  return morva_desktop::main();
}
