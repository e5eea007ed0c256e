// Interactive terminal sessions keyed by caller-chosen identifiers. Each
// session's reader turns the terminal's output into `PtyOutput` events and
// the child's end into one `PtyExit`, all on one unbounded channel that the
// manager's owner drains through `event_receiver()`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "morva_runner/protocol/records.hpp"
#include "morva_runner/runtime/channel.hpp"
#include "morva_runner/runtime/mutex.hpp"
#include "morva_runner/runtime/task.hpp"

namespace morva_runner::executor::pty {

// Terminal output: the first read after a quiet spell at once, then what
// gathers over each 16 ms pause, or until 16 KiB are there; raw bytes in
// standard Base64.
struct PtyOutput {
  std::string session_id;
  std::string data;
  // Counts `data` against the session's bound of output on its way: while
  // too much is held, the session reads no more of its terminal and the
  // program blocks on its own output. A forwarder keeps it until the bytes
  // have left; dropping it (with the event or alone) is always safe.
  std::shared_ptr<const void> credit{};
  bool operator==(const PtyOutput& o) const { return session_id == o.session_id && data == o.data; }
};

// The session's end: 0 success, 1 other status or a signal, -1 when waiting
// for the child failed.
struct PtyExit {
  std::string session_id;
  std::int32_t exit_code = 0;
  bool operator==(const PtyExit&) const = default;
};

using PtyEvent = std::variant<PtyOutput, PtyExit>;

using PtyEventReceiver = runtime::Locked<runtime::Receiver<PtyEvent>>;

namespace detail {
struct SessionMap;
}

class PtyManager {
 public:
  using Result = std::expected<void, std::string>;

  // A manager whose children all start in `work_dir`, with no sessions and a
  // fresh event channel. Dropping it ends no session.
  [[nodiscard]] static std::shared_ptr<PtyManager> make(std::string work_dir);

  PtyManager(const PtyManager&) = delete;
  PtyManager& operator=(const PtyManager&) = delete;
  ~PtyManager();

  // Inside a coroutine, pass payloads as named variables: g++ 12 destroys a
  // braced aggregate temporary inside a co_await expression twice.
  [[nodiscard]] runtime::Task<Result> create(protocol::PtyCreatePayload payload);
  // `data` is standard Base64.
  [[nodiscard]] runtime::Task<Result> input(std::string session_id, std::string data);
  [[nodiscard]] runtime::Task<Result> input(protocol::PtyInputPayload payload);
  [[nodiscard]] runtime::Task<Result> resize(std::string session_id, std::uint16_t cols,
                                             std::uint16_t rows);
  [[nodiscard]] runtime::Task<Result> resize(protocol::PtyResizePayload payload);
  [[nodiscard]] runtime::Task<Result> close(std::string session_id);
  [[nodiscard]] runtime::Task<std::vector<std::string>> list_sessions();

  // The receiving end of the event channel. Its owner keeps it locked while
  // draining; events sent meanwhile wait in the channel.
  [[nodiscard]] std::shared_ptr<PtyEventReceiver> event_receiver() const { return event_rx_; }

  [[nodiscard]] const std::string& work_dir() const noexcept { return work_dir_; }

 private:
  explicit PtyManager(std::string work_dir);
  PtyManager(std::string work_dir,
             std::pair<runtime::Sender<PtyEvent>, runtime::Receiver<PtyEvent>> channel);

  std::string work_dir_;
  std::shared_ptr<detail::SessionMap> sessions_;
  runtime::Sender<PtyEvent> event_tx_;
  std::shared_ptr<PtyEventReceiver> event_rx_;
};

}  // namespace morva_runner::executor::pty
