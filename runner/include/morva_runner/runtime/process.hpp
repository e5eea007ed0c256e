// Child processes started with posix_spawn. A child gets exactly its three
// standard streams: every other descriptor is closed in it, close-on-exec
// or not (descriptors opened by libraries included). A child is
// reaped by exactly one owner: wait() here, or, for a Process destroyed
// before its child was waited for, a background reaper (no zombie is left).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morva_runner/runtime/fd.hpp"
#include "morva_runner/runtime/task.hpp"

namespace morva_runner::runtime {

enum class Stdio { inherit, null, pipe };

struct ProcessOptions {
  std::string program;              // looked up in PATH when it has no "/"
  std::vector<std::string> args;    // argv[1..]
  std::optional<std::string> arg0;  // argv[0] when it is not `program`
  std::optional<std::string> cwd;
  int cwd_fd = -1;  // when set, the child starts in this open directory instead
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  bool new_process_group = false;  // the child leads a group of its own
};

class Process {
 public:
  // Errors: the system's text, "{} (os error {})".
  [[nodiscard]] static std::expected<Process, std::string> spawn(const ProcessOptions& options);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // an unreaped child goes to the background reaper

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // The parent's ends of the pipes asked for (non-blocking, close-on-exec).
  [[nodiscard]] UniqueFd take_stdin() { return std::move(stdin_); }
  [[nodiscard]] UniqueFd take_stdout() { return std::move(stdout_); }
  [[nodiscard]] UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the child to end without holding a thread; the raw wait
  // status (WIFEXITED & co.). A cancelled wait leaves the child unreaped.
  [[nodiscard]] Task<std::expected<int, std::string>> wait();
  // The wait status if the child has ended, else nullopt.
  [[nodiscard]] std::optional<int> try_wait();
  [[nodiscard]] bool exited() const noexcept { return status_.has_value(); }

  // Signals the child (or its whole group); false once it has been reaped.
  bool kill(int signal) noexcept;
  bool kill_group(int signal) noexcept;

  // Hands the child to the background reaper now.
  void detach() noexcept;

 private:
  Process() = default;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<int> status_;
};

// Reaps `pid` in the background once it ends (takes ownership of `pidfd`).
void reap_in_background(pid_t pid, UniqueFd pidfd) noexcept;

}  // namespace morva_runner::runtime
