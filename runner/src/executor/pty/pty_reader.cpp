#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "morva_runner/log/log.hpp"
#include "morva_runner/util/base64.hpp"
#include "session.hpp"

namespace morva_runner::executor::pty {
namespace {

namespace asio = runtime::asio;

constexpr std::size_t kReadSize = 32768;
constexpr std::size_t kPendingCapacity = 49152;
constexpr std::size_t kPauseThreshold = 16383;
constexpr auto kPause = std::chrono::milliseconds(16);

// Waits for an asynchronous lock from a thread that is no runtime worker:
// the task runs on a context of this thread's own, which the lock's release
// wakes from whichever thread releases it.
template <class T>
T block_on_here(runtime::Task<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr error;
  // Guards have no empty state, so the value leaves through `out`.
  auto run = [](runtime::Task<T> t, std::optional<T>& o) -> runtime::Task<void> {
    o.emplace(co_await std::move(t));
  };
  asio::co_spawn(ctx, run(std::move(task), out), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Output of a session held on its way (Base64 text) past which its reader
// stops reading, so that a forwarder that cannot send holds the program up
// instead of growing without bound.
constexpr std::size_t kHeldOutputBound = 256 * 1024;

void flush_coal(std::string& pending, const std::string& session_id, runtime::Sender<PtyEvent>& tx,
                OutputGate& gate) {
  if (pending.empty()) return;
  auto data = util::base64_encode(pending);
  pending.clear();
  auto credit = gate.credit(data.size());
  // A receiver that is gone drops the event, and its credit with it.
  (void)tx.try_send(PtyOutput{session_id, std::move(data), std::move(credit)});
}

}  // namespace

std::int32_t exit_code_of(const std::expected<ExitStatus, std::string>& waited) {
  if (!waited) return -1;
  return waited->success() ? 0 : 1;
}

void read_loop(PtyReader reader, std::string session_id, runtime::Sender<PtyEvent> tx,
               std::shared_ptr<PtySession> session, std::shared_ptr<detail::SessionMap> sessions) {
  try {
    auto output = std::move(reader);
    std::string pending;
    pending.reserve(kPendingCapacity);
    std::vector<char> buf(kReadSize);
    // Appends one read to `pending`; false at the end of output (a read
    // failure counts as that end).
    auto read_more = [&] {
      const auto n = output.read(buf);
      if (!n || *n == 0) return false;
      pending.append(buf.data(), *n);
      return true;
    };
    const auto gate = std::make_shared<OutputGate>(kHeldOutputBound);
    const auto flush = [&] { flush_coal(pending, session_id, tx, *gate); };
    for (bool open = true; open;) {
      // Idle: the first read goes out at once, so a keystroke's echo is not
      // held back by a pause.
      gate->wait_for_room();
      open = read_more();
      flush();
      // Busy: one read of a terminal yields at most about 4 KiB, so output
      // gathers here over each pause, or until enough is there, and goes
      // out at most once per pause; a pause that gathers nothing ends it.
      while (open) {
        gate->wait_for_room();
        const auto window_end = std::chrono::steady_clock::now() + kPause;
        while (open && pending.size() <= kPauseThreshold) {
          const auto ready = output.ready_before(window_end);
          if (ready && !*ready) break;
          open = ready && read_more();
        }
        if (pending.empty()) break;
        flush();
      }
    }
  } catch (const std::exception& e) {
    log::error(kLogTarget, "PTY session {} reader failed: {}", session_id, e.what());
  }

  std::int32_t code = -1;
  try {
    {
      auto parts = block_on_here(session->lock());
      code = exit_code_of(parts->child.wait());
    }
    auto w = block_on_here(sessions->lock.write());
    // Only this very session: close may have removed it, and a newer session
    // may hold the identifier by now.
    if (auto it = sessions->map.find(session_id);
        it != sessions->map.end() && it->second == session)
      sessions->map.erase(it);
  } catch (const std::exception& e) {
    log::error(kLogTarget, "PTY session {} end failed: {}", session_id, e.what());
  }
  // The terminal is released before the Exit goes out, so whoever sees the
  // Exit sees its descriptors closed too.
  session.reset();
  sessions.reset();
  (void)tx.try_send(PtyExit{std::move(session_id), code});
}

}  // namespace morva_runner::executor::pty
