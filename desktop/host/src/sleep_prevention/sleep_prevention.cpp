#include "sleep_prevention/sleep_prevention.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "morva_runner/runtime/process.hpp"
#include "morva_runner/util/log.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_desktop::sleep_prevention {

namespace log = morva_runner::log;
namespace runtime = morva_runner::runtime;
using morva_runner::util::os_error;

namespace {

// How long the group gets to end on SIGTERM before SIGKILL.
constexpr auto term_grace = std::chrono::milliseconds(100);

enum class ChildState { running, ended, unknown };

}  // namespace

// The keep-awake child: the leader of its own process group.
class KeepAwakeChild {
 public:
  explicit KeepAwakeChild(runtime::Process p) : process_(std::move(p)) {}

  [[nodiscard]] pid_t pid() const noexcept { return process_.pid(); }

  // Asks without reaping (WNOWAIT), so the pid stays ours until try_wait.
  [[nodiscard]] ChildState peek(int& error) noexcept {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(process_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) !=
        0) {
      error = errno;
      return ChildState::unknown;
    }
    return info.si_pid == 0 ? ChildState::running : ChildState::ended;
  }

  // Reaps a child that peek() found ended.
  void reap_ended() { (void)process_.try_wait(); }

  // SIGTERM to the group, a short grace, then SIGKILL to whatever of the
  // group is left. The leader is not reaped yet, so its pid still names the
  // group. Returns the errno of a failed first signal, else 0.
  int kill_group() noexcept {
    if (!process_.kill_group(SIGTERM)) return errno;
    const auto deadline = std::chrono::steady_clock::now() + term_grace;
    int error = 0;
    while (peek(error) == ChildState::running && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    (void)process_.kill_group(SIGKILL);
    return 0;
  }

  // Blocks until the child has ended and reaps it.
  [[nodiscard]] std::expected<int, std::string> wait() {
    try {
      boost::asio::io_context ctx;
      auto result = boost::asio::co_spawn(ctx, process_.wait(), boost::asio::use_future);
      ctx.run();
      return result.get();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

 private:
  runtime::Process process_;
};

nlohmann::ordered_json to_json(const SleepPreventionStatus& status) {
  nlohmann::ordered_json j;
  j["enabled"] = status.enabled;
  j["supported"] = status.supported;
  return j;
}

SleepPreventionController::SleepPreventionController() = default;
SleepPreventionController::~SleepPreventionController() {
  disable();
}

int SleepPreventionController::child_pid() const noexcept {
  return child_ ? child_->pid() : -1;
}

void SleepPreventionController::refresh() {
  if (!child_) return;
  int error = 0;
  switch (child_->peek(error)) {
    case ChildState::running:
      active_ = true;
      return;
    case ChildState::unknown:
      log::warn(log_target, "Failed to inspect caffeinate process: {}", os_error(error));
      break;
    case ChildState::ended:
      child_->reap_ended();
      break;
  }
  child_.reset();
  active_ = false;
}

std::expected<void, std::string> SleepPreventionController::enable() {
  // A second child would replace the first one's handle and leave it running.
  if (active_) return {};
  runtime::ProcessOptions options;
  options.program = "systemd-inhibit";
  options.args = {"--what=idle", "--who=Morva", "--why=Sleep prevention requested by the page",
                  "sleep", "infinity"};
  options.stdin_mode = runtime::Stdio::inherit;
  options.stdout_mode = runtime::Stdio::null;
  options.stderr_mode = runtime::Stdio::null;
  options.new_process_group = true;
  auto process = runtime::Process::spawn(options);
  if (!process) return std::unexpected("Failed to start caffeinate: " + process.error());
  child_ = std::make_unique<KeepAwakeChild>(std::move(*process));
  active_ = true;
  return {};
}

void SleepPreventionController::disable() {
  if (!active_) return;
  auto child = std::move(child_);
  active_ = false;
  if (!child) return;
  if (const int error = child->kill_group(); error != 0) {
    log::warn(log_target, "Failed to stop caffeinate: {}", os_error(error));
  }
  if (auto waited = child->wait(); !waited) {
    log::warn(log_target, "Failed to wait for caffeinate exit: {}", waited.error());
  }
}

void SleepPreventionState::check_poison() const {
  if (!poisoned_) return;
  std::fputs("sleep prevention state poisoned\n", stderr);
  std::abort();
}

void SleepPreventionState::cleanup() {
  with_controller([](SleepPreventionController& c) { c.disable(); });
}

std::expected<SleepPreventionStatus, std::string> desktop_sleep_prevention_status(
    SleepPreventionState& state) {
  try {
    return state.with_controller([](SleepPreventionController& c) {
      c.refresh();
      return SleepPreventionStatus{c.active(), c.supported()};
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<SleepPreventionStatus, std::string> desktop_sleep_prevention_set_enabled(
    SleepPreventionState& state, bool enabled) {
  try {
    return state.with_controller([enabled](SleepPreventionController& c)
                                     -> std::expected<SleepPreventionStatus, std::string> {
      c.refresh();
      if (!c.supported()) {
        return std::unexpected("Sleep prevention is not supported on this desktop platform");
      }
      if (enabled) {
        if (!c.active()) {
          if (auto started = c.enable(); !started) return std::unexpected(started.error());
        }
      } else {
        c.disable();
      }
      c.refresh();
      return SleepPreventionStatus{c.active(), c.supported()};
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace morva_desktop::sleep_prevention
