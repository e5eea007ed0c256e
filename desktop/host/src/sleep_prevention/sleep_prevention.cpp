#include "sleep_prevention/sleep_prevention.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "morva_runner/log/log.hpp"
#include "morva_runner/runtime/process.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_desktop::sleep_prevention {

namespace log = morva_runner::log;
namespace runtime = morva_runner::runtime;
using morva_runner::util::os_error;

namespace {

// How long the group gets to end on SIGTERM before SIGKILL.
constexpr auto term_grace = std::chrono::milliseconds(100);

constexpr const char* keep_awake_program = "systemd-inhibit";
constexpr const char* watcher_name = "morva-keep-awake";

enum class ChildState { running, ended, unknown };

// The program as execvp would find it on PATH; errno's text when it would
// fail (ENOENT, or EACCES for a match that cannot be run).
std::expected<std::string, std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  int error = ENOENT;
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const auto candidate =
        (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate.string();
    }
    if (::access(candidate.c_str(), F_OK) == 0) error = EACCES;
  }
  return std::unexpected(os_error(error));
}

std::optional<std::string> find_watcher() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return watcher_for(self);
}

// The command the keep-awake program runs once it holds the inhibitor: it
// says so with one byte on its standard output, our pipe.
std::vector<std::string> held_command(const std::optional<std::string>& watcher) {
  if (watcher) return {*watcher, "--held"};
  return {"/bin/sh", "-c", "printf 1 && exec sleep infinity"};
}

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until `pid` ends or the deadline passes, whichever comes first.
void wait_for_end(pid_t pid, Clock::time_point deadline) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, ms_until(deadline)) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

enum class Word { held, ended, none };

// What the child says on `fd` before the deadline: the byte of a held
// inhibitor, or the end of the pipe when every process of the child has
// closed it, that is when the child ends without holding.
Word read_word(int fd, pid_t pid, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Word::none;
    char byte = 0;
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return Word::held;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The pipe closes as the child exits, a moment before it can be reaped.
    wait_for_end(pid, deadline);
    return Word::ended;
  }
}

}  // namespace

std::optional<std::string> watcher_for(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path();
  for (const auto& watcher :
       {dir / watcher_name, (dir / MORVA_INSTALLED_WATCHER).lexically_normal()})
    if (::access(watcher.c_str(), X_OK) == 0) return watcher.string();
  return std::nullopt;
}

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

SleepPreventionController::SleepPreventionController(std::chrono::milliseconds bound)
    : bound_(bound) {}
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
  auto program = find_on_path(keep_awake_program);
  if (!program) return std::unexpected("Failed to start caffeinate: " + program.error());
  const auto watcher = find_watcher();
  std::vector<std::string> args = {"--what=idle", "--who=Morva",
                                   "--why=Sleep prevention requested by the page"};
  for (auto& word : held_command(watcher)) args.push_back(std::move(word));
  runtime::ProcessOptions options;
  // Under the watcher the program's group dies with the host even when the
  // host is killed; without it (not installed) it runs on its own.
  if (watcher) {
    options.program = *watcher;
    options.args = {std::to_string(::getpid()), *program};
    options.args.insert(options.args.end(), args.begin(), args.end());
  } else {
    options.program = *program;
    options.args = std::move(args);
  }
  options.stdin_mode = runtime::Stdio::inherit;
  options.stdout_mode = runtime::Stdio::pipe;  // where the held command speaks
  options.stderr_mode = runtime::Stdio::null;
  options.new_process_group = true;
  auto process = runtime::Process::spawn(options);
  if (!process) return std::unexpected("Failed to start caffeinate: " + process.error());
  const runtime::UniqueFd word = process->take_stdout();
  child_ = std::make_unique<KeepAwakeChild>(std::move(*process));
  active_ = true;
  if (read_word(word.get(), child_->pid(), Clock::now() + bound_) == Word::none) {
    log::warn(log_target, "caffeinate did not take the inhibitor within {} ms; stopping it",
              bound_.count());
    (void)disable();
  }
  return {};
}

bool SleepPreventionController::disable() {
  if (!active_) return true;
  auto child = std::move(child_);
  active_ = false;
  if (!child) return true;
  bool clean = true;
  if (const int error = child->kill_group(); error != 0) {
    log::warn(log_target, "Failed to stop caffeinate: {}", os_error(error));
    clean = false;
  }
  if (auto waited = child->wait(); !waited) {
    log::warn(log_target, "Failed to wait for caffeinate exit: {}", waited.error());
    clean = false;
  }
  return clean;
}

void SleepPreventionState::check_poison() const {
  if (!poisoned_) return;
  std::fputs("sleep prevention state poisoned\n", stderr);
  std::abort();
}

bool SleepPreventionState::cleanup() {
  return with_controller([](SleepPreventionController& c) { return c.disable(); });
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
        (void)c.disable();
      }
      c.refresh();
      return SleepPreventionStatus{c.active(), c.supported()};
    });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace morva_desktop::sleep_prevention
