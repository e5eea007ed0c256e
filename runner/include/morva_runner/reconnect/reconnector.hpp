// Back-off between connection attempts: min(2^attempt, 60) s with +-25 %
// jitter, clamped to 1..60 s. `attempt` counts the delays handed out since
// the last accepted greeting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "morva_runner/runtime/task.hpp"
#include "morva_runner/runtime/watch.hpp"

namespace morva_runner::reconnect {

// The delay for `attempt` given one uniformly distributed 64-bit draw.
[[nodiscard]] std::chrono::nanoseconds backoff_delay(std::uint32_t attempt,
                                                     std::uint64_t draw) noexcept;

class Reconnector {
 public:
  using RandomSource = std::function<std::uint64_t()>;

  Reconnector();  // seeded from the system's entropy
  explicit Reconnector(RandomSource random);

  // The next delay; advances `attempt`.
  [[nodiscard]] std::chrono::nanoseconds next_delay();

  // Waits out the next delay: true to try again, false when the stop
  // request (any change, or the sender gone) came first. A stop made before
  // the wait counts, since the copy taken here has seen only what
  // `shutdown` has seen.
  [[nodiscard]] runtime::Task<bool> wait(const runtime::WatchReceiver<bool>& shutdown);

  [[nodiscard]] std::uint32_t attempt() const noexcept { return attempt_; }
  void reset() noexcept { attempt_ = 0; }

 private:
  std::uint32_t attempt_ = 0;
  RandomSource random_;
};

}  // namespace morva_runner::reconnect
