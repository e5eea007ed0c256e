// What a manager and its sessions' readers share: the session map and the
// sessions themselves. Private to the pty area.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "morva_runner/executor/pty.hpp"
#include "morva_runner/executor/pty/pty_system.hpp"
#include "morva_runner/runtime/mutex.hpp"
#include "morva_runner/runtime/rwlock.hpp"

namespace morva_runner::executor::pty {

inline constexpr std::string_view kLogTarget = "morva_runner::executor::pty";

// The parts of a session, guarded by the session's mutex.
struct SessionParts {
  PtyWriter writer;
  MasterPty master;
  PtyChild child;
};
using PtySession = runtime::Locked<SessionParts>;

namespace detail {
// The map is guarded by `lock`.
struct SessionMap {
  runtime::RwLock lock;
  std::unordered_map<std::string, std::shared_ptr<PtySession>> map;
};
}  // namespace detail

// A session's output on its way to whoever forwards it: the reader takes a
// credit for every event it sends and reads no more while `bound` bytes are
// held; each credit gives its bytes back when the last copy goes.
class OutputGate : public std::enable_shared_from_this<OutputGate> {
 public:
  explicit OutputGate(std::size_t bound) : bound_(bound) {}

  [[nodiscard]] std::shared_ptr<const void> credit(std::size_t bytes) {
    {
      std::scoped_lock l(mutex_);
      held_ += bytes;
    }
    return {static_cast<const void*>(this),
            [self = shared_from_this(), bytes](const void*) { self->give_back(bytes); }};
  }

  // Blocks until less than the bound is held.
  void wait_for_room() {
    std::unique_lock l(mutex_);
    room_.wait(l, [&] { return held_ < bound_; });
  }

 private:
  void give_back(std::size_t bytes) {
    {
      std::scoped_lock l(mutex_);
      held_ -= bytes;
    }
    room_.notify_all();
  }

  const std::size_t bound_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t held_ = 0;  // under mutex_
};

// The session's reader, on a blocking-pool thread for the session's life:
// Output events until the terminal's output ends, then the child's Exit.
void read_loop(PtyReader reader, std::string session_id, runtime::Sender<PtyEvent> tx,
               std::shared_ptr<PtySession> session, std::shared_ptr<detail::SessionMap> sessions);

// The exit code an Exit event carries for a wait's outcome.
[[nodiscard]] std::int32_t exit_code_of(const std::expected<ExitStatus, std::string>& waited);

}  // namespace morva_runner::executor::pty
