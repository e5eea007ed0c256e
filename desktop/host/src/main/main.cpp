/*
 * Hands the web client's assets to the application's run entry point.
 */
#include <web_client.hpp>

#include "app/startup.hpp"

int main() {
  morva_desktop::app::run(morva_desktop::assets::web_client());
}
