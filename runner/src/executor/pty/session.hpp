// What a manager and its sessions' readers share: the session map and the
// sessions themselves. Private to the pty area.
#pragma once

#include <memory>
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

// The session's reader, on a blocking-pool thread for the session's life:
// Output events until the terminal's output ends, then the child's Exit.
void read_loop(PtyReader reader, std::string session_id, runtime::Sender<PtyEvent> tx,
               std::shared_ptr<PtySession> session, std::shared_ptr<detail::SessionMap> sessions);

// The exit code an Exit event carries for a wait's outcome.
[[nodiscard]] std::int32_t exit_code_of(const std::expected<ExitStatus, std::string>& waited);

}  // namespace morva_runner::executor::pty
