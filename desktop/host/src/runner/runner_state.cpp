/*
 * Implements the runner commands around one shared slot behind an async lock. runner_start loads a
 * config, builds a client, stores its shutdown, status and outbound handles in the slot, and
 * spawns runner_task, whose join handle is tracked. runner_stop empties the slot and signals
 * shutdown. runner_status reads the latest status, or a default one when the slot is empty. When a
 * client's run returns, runner_task clears the slot only if it still holds that client's shutdown
 * sender. track and all_ended share a plain mutex over the task list, so the host can tell when
 * every started client has finished.
 */
#include "runner/runner_state.hpp"

#include <algorithm>
#include <morva_runner/config/config.hpp>
#include <morva_runner/executor/computer.hpp>
#include <morva_runner/log/log.hpp>
#include <morva_runner/protocol/json.hpp>

namespace morva_desktop::runner {

namespace {

constexpr const char* kLogTarget = "morva_desktop::runner";

// The runner's life inside the host: run, then free the slot if it is still
// ours, then say so.
runtime::Task<void> runner_task(client::Client c, std::shared_ptr<RunnerState::Slot> running) {
  co_await c.run();
  {
    auto slot = co_await running->lock();
    // The comparison of shutdown senders decides whether the slot still names this client; after a
    // stop and a fresh start it names the new one, which must stay.
    if (*slot && (*slot)->shutdown_tx == c.shutdown_sender()) slot->reset();
    morva_runner::log::info(kLogTarget, "Runner stopped");
  }
}

}  // namespace

std::shared_ptr<RunnerState> RunnerState::create(std::shared_ptr<runtime::Runtime> rt,
                                                 std::shared_ptr<ComputerPlatform> computer) {
  return std::make_shared<RunnerState>(std::move(rt), std::move(computer));
}

void RunnerState::track(runtime::JoinHandle task) {
  std::lock_guard l(tasks_mutex_);
  // Finished handles are pruned on each insert, so the list does not grow with every start;
  // unfinished ones stay so all_ended still sees them.
  std::erase_if(tasks_, [](const runtime::JoinHandle& t) { return t.is_finished(); });
  tasks_.push_back(std::move(task));
}

bool RunnerState::all_ended() const {
  std::lock_guard l(tasks_mutex_);
  // An empty list counts as all ended, so a host that never started a client may drop the runtime
  // at once.
  return std::ranges::all_of(tasks_, [](const runtime::JoinHandle& t) { return t.is_finished(); });
}

runtime::Task<CommandResult> runner_start(std::shared_ptr<RunnerState> state, std::string token,
                                          std::string url, std::optional<std::string> work_dir) {
  // The slot lock is held across config loading and spawning, so two concurrent starts cannot both
  // find the slot empty.
  auto slot = co_await state->running()->lock();
  if (*slot) co_return std::unexpected(std::string("Runner is already running"));
  auto config = morva_runner::config::Config::load(std::move(token), std::move(url),
                                                   std::move(work_dir), false);
  if (!config) co_return std::unexpected(config.error());
  client::Client c(std::move(*config), state->rt(), state->computer());
  *slot = RunningClient{c.shutdown_sender(), c.status_receiver(), c.outbound_sender()};
  state->track(state->rt().spawn(runner_task(std::move(c), state->running())));
  co_return Json(nullptr);
}

runtime::Task<CommandResult> runner_stop(std::shared_ptr<RunnerState> state) {
  auto slot = co_await state->running()->lock();
  // Taking the value out frees the slot at once, so a new start may follow while the old client is
  // still closing; the sender check in runner_task then spares the new one.
  auto taken = std::exchange(*slot, std::nullopt);
  if (!taken) co_return std::unexpected(std::string("Runner is not running"));
  taken->shutdown_tx->send(true);
  co_return Json(nullptr);
}

runtime::Task<CommandResult> runner_status(std::shared_ptr<RunnerState> state) {
  auto slot = co_await state->running()->lock();
  // With no client the command still succeeds and reports a default-constructed status.
  const auto status = *slot ? (*slot)->status_rx.borrow() : client::RunnerStatus{};
  co_return client::to_json(status);
}

runtime::Task<CommandResult> desktop_computer_use_status(std::shared_ptr<RunnerState> state) {
  namespace computer = morva_runner::executor::computer;
  // The page's answer; the service gets a probe of its own, taken while
  // the slot is held, so it describes the desktop as the runner sees it.
  const auto status = computer::computer_use_status(*state->computer());
  {
    auto slot = co_await state->running()->lock();
    if (*slot) {
      // Keys in ascending order, as every message the runner writes.
      Json message;
      message["payload"] =
          morva_runner::protocol::to_json(computer::computer_use_status(*state->computer()));
      message["type"] = "computer_status_update";
      // Best effort: a full or closed queue loses the update.
      (void)(*slot)->outbound_tx.try_send(std::move(message));
    }
  }
  Json out;
  out["supported"] = status.supported;
  out["platform"] = status.platform;
  out["screen_capture_permission"] = status.screen_capture_permission;
  out["accessibility_permission"] = status.accessibility_permission;
  // A missing reason is sent as JSON null, so the key is always present.
  out["reason"] = status.reason ? Json(*status.reason) : Json(nullptr);
  co_return out;
}

}  // namespace morva_desktop::runner
