// Keeping the computer from idle sleep on the page's request: a keep-awake
// child process (systemd-inhibit holding `sleep infinity`, under the
// morva-keep-awake watcher) that lives while sleep prevention is on and is
// killed with its process group when it ends or when the host dies.
#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace morva_desktop::sleep_prevention {

inline constexpr const char* log_target = "morva_desktop::sleep_prevention";

// The answer of both sleep commands; JSON {"enabled":..,"supported":..}.
struct SleepPreventionStatus {
  bool enabled = false;
  bool supported = false;
  friend bool operator==(const SleepPreventionStatus&, const SleepPreventionStatus&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const SleepPreventionStatus& status);

// The morva-keep-awake watcher of this executable: beside it, as built, or
// where an install puts it relative to the executable's folder.
[[nodiscard]] std::optional<std::string> watcher_for(const std::filesystem::path& executable);

class KeepAwakeChild;

// How long a new keep-awake child gets to say that it holds its inhibitor.
inline constexpr std::chrono::milliseconds hold_bound{5000};

// Owns at most one keep-awake child. `active` is true exactly when a child is
// held. Not thread-safe: SleepPreventionState serialises every call.
class SleepPreventionController {
 public:
  explicit SleepPreventionController(std::chrono::milliseconds bound = hold_bound);
  ~SleepPreventionController();
  SleepPreventionController(const SleepPreventionController&) = delete;
  SleepPreventionController& operator=(const SleepPreventionController&) = delete;

  // Forgets the child if it has ended (reaping it) or cannot be inspected.
  void refresh();
  // Starts the child and waits, blocking, until it says that it holds the
  // inhibitor or it ends (a refresh then finds it ended); one that does
  // neither within the bound is stopped. Nothing when one is held already.
  // Error: "Failed to start caffeinate: {}".
  [[nodiscard]] std::expected<void, std::string> enable();
  // Kills the child's process group and reaps the child. Always ends idle;
  // false when stopping or reaping failed (it logged why).
  bool disable();

  [[nodiscard]] bool active() const noexcept { return active_; }
  [[nodiscard]] bool supported() const noexcept { return supported_; }
  // The child's pid (the watcher's, when it runs under it; also the process
  // group of the keep-awake program), or -1 when idle.
  [[nodiscard]] int child_pid() const noexcept;

 private:
  std::chrono::milliseconds bound_;
  std::unique_ptr<KeepAwakeChild> child_;
  bool active_ = false;
  bool supported_ = true;
};

// The registered state object: a blocking mutex around the controller.
class SleepPreventionState {
 public:
  // Runs f(controller) with the mutex held. A holder that throws poisons the
  // state; every later lock ends the program with "sleep prevention state
  // poisoned".
  template <class F>
  decltype(auto) with_controller(F&& f) {
    std::lock_guard lock(mutex_);
    check_poison();
    PoisonOnUnwind guard{poisoned_};
    return std::forward<F>(f)(controller_);
  }

  // At the final exit event: stops the child if one runs (no refresh
  // first). False when that failed.
  bool cleanup();

 private:
  // Marks the state poisoned when the holder leaves by an exception.
  struct PoisonOnUnwind {
    bool& poisoned;
    int exceptions = std::uncaught_exceptions();
    ~PoisonOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) poisoned = true;
    }
  };
  void check_poison() const;

  std::mutex mutex_;
  bool poisoned_ = false;
  SleepPreventionController controller_;
};

// The two commands block (an enable for up to the hold bound): callers run
// them off the main thread.
// `desktop_sleep_prevention_status`: refresh, then report. Fails only when
// something inside throws (the text of the exception).
[[nodiscard]] std::expected<SleepPreventionStatus, std::string> desktop_sleep_prevention_status(
    SleepPreventionState& state);

// `desktop_sleep_prevention_set_enabled`. Errors: "Sleep prevention is not
// supported on this desktop platform", "Failed to start caffeinate: {}".
[[nodiscard]] std::expected<SleepPreventionStatus, std::string>
desktop_sleep_prevention_set_enabled(SleepPreventionState& state, bool enabled);

}  // namespace morva_desktop::sleep_prevention
