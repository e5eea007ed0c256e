/*
 * Exponential backoff with jitter for reconnect attempts. backoff_delay turns an attempt count and
 * a 64-bit random draw into a delay. Reconnector feeds it its own attempt counter and random
 * source, then waits that long unless shutdown changes first.
 */
#include "morva_runner/reconnect/reconnector.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <limits>
#include <random>

#include "morva_runner/runtime/runtime.hpp"

namespace morva_runner::reconnect {

std::chrono::nanoseconds backoff_delay(std::uint32_t attempt, std::uint64_t draw) noexcept {
  const double base = std::min(std::pow(2.0, static_cast<double>(attempt)), 60.0);
  const double u = static_cast<double>(draw >> 11) * 0x1p-53;  // [0, 1)
  // The delay is base plus or minus 25%, then clamped to 1 to 60 seconds. Attempt 0 gives 1 to
  // 1.25 s, attempt 3 gives 6 to 10 s, and attempt 6 onward gives 45 to 60 s.
  double delay = base + (2.0 * u - 1.0) * (0.25 * base);
  delay = std::min(std::max(delay, 1.0), 60.0);
  return std::chrono::nanoseconds(std::llround(delay * 1e9));
}

Reconnector::Reconnector()
    : random_([engine = std::mt19937_64(std::random_device{}())]() mutable { return engine(); }) {}

Reconnector::Reconnector(RandomSource random) : random_(std::move(random)) {}

std::chrono::nanoseconds Reconnector::next_delay() {
  const auto d = backoff_delay(attempt_, random_());
  // The counter stops at its maximum instead of wrapping back to short delays.
  if (attempt_ != std::numeric_limits<std::uint32_t>::max()) ++attempt_;
  return d;
}

runtime::Task<bool> Reconnector::wait(const runtime::WatchReceiver<bool>& shutdown) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto delay = next_delay();
  auto stop = shutdown;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  // Whichever side finishes first cancels the other. Index 0 means the timer fired, so true means
  // the full delay passed.
  const auto first = co_await (timer.async_wait(boost::asio::use_awaitable) || stop.changed());
  co_return first.index() == 0;
}

}  // namespace morva_runner::reconnect
