// One runner client hosted inside the desktop host: the slot that holds the
// running client's handles, and the bodies of the four runner commands.
#pragma once

#include <expected>
#include <memory>
#include <morva_runner/client/client.hpp>
#include <morva_runner/platform/platform.hpp>
#include <morva_runner/protocol/records.hpp>
#include <morva_runner/runtime/mutex.hpp>
#include <morva_runner/runtime/runtime.hpp>
#include <morva_runner/runtime/task.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace morva_desktop::runner {

using Json = morva_runner::protocol::Json;
using CommandResult = std::expected<Json, std::string>;
namespace runtime = morva_runner::runtime;
namespace client = morva_runner::client;
using morva_runner::platform::ComputerPlatform;

// The handles the host keeps of a started client; the client keeps its own
// ends, so dropping these neither stops it nor closes a channel.
struct RunningClient {
  client::ShutdownSender shutdown_tx;
  runtime::WatchReceiver<client::RunnerStatus> status_rx;
  client::OutboundSender outbound_tx;
};

class RunnerState {
 public:
  using Slot = runtime::Locked<std::optional<RunningClient>>;

  // The empty slot. Runners run on `rt`; computer use goes through `computer`.
  [[nodiscard]] static std::shared_ptr<RunnerState> create(
      std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<ComputerPlatform> computer);

  RunnerState(std::shared_ptr<runtime::Runtime> rt, std::shared_ptr<ComputerPlatform> computer)
      : runtime_(std::move(rt)), computer_(std::move(computer)) {}

  [[nodiscard]] const std::shared_ptr<Slot>& running() const { return running_; }
  [[nodiscard]] runtime::Runtime& rt() const { return *runtime_; }
  [[nodiscard]] const std::shared_ptr<ComputerPlatform>& computer() const { return computer_; }

  // The task of a started client; a stopped client's task runs on until its
  // connection has closed.
  void track(runtime::JoinHandle task);
  // True once every client started here has ended, so their runtime may go.
  [[nodiscard]] bool all_ended() const;

 private:
  std::shared_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<ComputerPlatform> computer_;
  std::shared_ptr<Slot> running_ = std::make_shared<Slot>();
  mutable std::mutex tasks_mutex_;
  std::vector<runtime::JoinHandle> tasks_;
};

[[nodiscard]] runtime::Task<CommandResult> runner_start(std::shared_ptr<RunnerState> state,
                                                        std::string token, std::string url,
                                                        std::optional<std::string> work_dir);
[[nodiscard]] runtime::Task<CommandResult> runner_stop(std::shared_ptr<RunnerState> state);
[[nodiscard]] runtime::Task<CommandResult> runner_status(std::shared_ptr<RunnerState> state);
[[nodiscard]] runtime::Task<CommandResult> desktop_computer_use_status(
    std::shared_ptr<RunnerState> state);

}  // namespace morva_desktop::runner
