// The life of the host process: start-up in its fixed order, the setup step
// run at the ready event, and the run-event handler that cleans up at exit.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <morva_shell/app.hpp>
#include <string>
#include <string_view>

#include "assets/asset_table.hpp"

namespace morva_runner::runtime {
class Runtime;
}

namespace morva_desktop::app {

// Runs the application whose page comes from `table`; does not return.
// SIGINT, SIGTERM and SIGHUP ask it to exit (status 0).
// `page_query`, when not empty, becomes the query of every window's page
// address (the real host passes none; test hosts hand values to the page).
// `adjust`, when given, edits the context before the application is built
// (test hosts set their version and update settings).
[[noreturn]] void run(const assets::AssetTable& table, std::string_view page_query = {},
                      const std::function<void(morva_shell::Context&)>& adjust = {});

// The setup step: registers the three state objects, starts the terminal
// event forwarder and creates the status-bar icon.
[[nodiscard]] std::expected<void, std::string> setup(
    const morva_shell::AppHandle& app, const std::shared_ptr<morva_runner::runtime::Runtime>& rt);

// Acts on the final exit event only: stops the keep-awake child and
// removes the file of an update cut short.
void on_run_event(const morva_shell::AppHandle& app, const morva_shell::RunEvent& event);

}  // namespace morva_desktop::app
