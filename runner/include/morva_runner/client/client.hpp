// The runner client: its configuration, executor, terminal manager and the
// channels that tie it to its host. run() opens one connection session
// after another until it is told to stop, is replaced by another runner, or
// the server ends the session cleanly.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "morva_runner/client/client_error.hpp"
#include "morva_runner/client/handle_request.hpp"
#include "morva_runner/client/status.hpp"
#include "morva_runner/config/config.hpp"
#include "morva_runner/protocol/records.hpp"
#include "morva_runner/reconnect/reconnector.hpp"
#include "morva_runner/runtime/channel.hpp"
#include "morva_runner/runtime/mutex.hpp"
#include "morva_runner/runtime/runtime.hpp"
#include "morva_runner/runtime/watch.hpp"

namespace morva_runner::client {

// The stop request: send true to stop the runner. Shared, so the host can
// keep one and compare it with a client's own.
using ShutdownSender = std::shared_ptr<runtime::WatchSender<bool>>;
using OutboundSender = runtime::Sender<protocol::Json>;
using OutboundReceiver = runtime::Locked<runtime::Receiver<protocol::Json>>;

// Bounds of the steps that Part of the protocol leaves unbounded; a stop
// request cuts each of them short too.
struct SessionTimeouts {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(30);
  std::chrono::steady_clock::duration greeting = std::chrono::seconds(30);
  std::chrono::steady_clock::duration close = std::chrono::seconds(3);
  std::chrono::steady_clock::duration heartbeat = std::chrono::seconds(20);
};

class Client {
 public:
  static constexpr std::size_t kOutboundCapacity = 16;
  static constexpr std::size_t kSessionQueueCapacity = 256;

  // Cannot fail. `computer` serves the computer-use requests and the
  // status in "info".
  Client(config::Config config, runtime::Runtime& runtime,
         std::shared_ptr<platform::ComputerPlatform> computer);

  Client(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The three ends a host may keep.
  [[nodiscard]] ShutdownSender shutdown_sender() const { return shutdown_tx_; }
  [[nodiscard]] runtime::WatchReceiver<RunnerStatus> status_receiver() const { return status_rx_; }
  [[nodiscard]] OutboundSender outbound_sender() const { return outbound_tx_; }

  // The run loop; returns when the runner is to stop for good.
  [[nodiscard]] runtime::Task<void> run();

  // One connection session: success for a clean end (stop request, or a
  // close frame other than 4002), else why it failed.
  [[nodiscard]] runtime::Task<std::expected<void, ClientError>> connect_and_serve();

  [[nodiscard]] const config::Config& config() const noexcept { return config_; }
  [[nodiscard]] const Services& services() const noexcept { return services_; }
  [[nodiscard]] reconnect::Reconnector& reconnector() noexcept { return reconnector_; }
  void set_timeouts(SessionTimeouts t) { timeouts_ = t; }

 private:
  struct Session;

  Client(config::Config config, runtime::Runtime& runtime,
         std::shared_ptr<platform::ComputerPlatform> computer,
         std::pair<OutboundSender, runtime::Receiver<protocol::Json>> outbound);

  // The read loop of an established session.
  [[nodiscard]] runtime::Task<std::expected<void, ClientError>> message_loop(Session& session);
  [[nodiscard]] runtime::Task<std::expected<void, ClientError>> read_requests(Session& session);
  // The runner's token never leaves the process in a text we produce.
  [[nodiscard]] std::string redact(std::string text) const;

  config::Config config_;
  runtime::Runtime* runtime_;
  Services services_;
  ShutdownSender shutdown_tx_;
  runtime::WatchReceiver<bool> shutdown_rx_;
  runtime::WatchSender<RunnerStatus> status_tx_;
  runtime::WatchReceiver<RunnerStatus> status_rx_;
  OutboundSender outbound_tx_;
  std::shared_ptr<OutboundReceiver> outbound_rx_;
  reconnect::Reconnector reconnector_;
  SessionTimeouts timeouts_;
};

// The "os" of the info message: this build's system and processor names.
[[nodiscard]] std::string build_platform();

}  // namespace morva_runner::client
