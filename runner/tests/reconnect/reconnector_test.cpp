/*
 * Checks the reconnect backoff. backoff_delay turns an attempt number and a 64-bit random draw
 * into a delay. Reconnector counts attempts and takes its draws from the function it is given. Its
 * wait coroutine sleeps that delay unless a watch channel reports a stop. Taken together, the
 * table cases imply a delay of min(2^attempt, 60) s times (0.75 + 0.5u), clamped to between 1 s
 * and 60 s.
 */
#include "morva_runner/reconnect/reconnector.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <limits>

#include "morva_runner/runtime/runtime.hpp"

using namespace std::chrono_literals;
using morva_runner::reconnect::backoff_delay;
using morva_runner::reconnect::Reconnector;
namespace runtime = morva_runner::runtime;

namespace {

// Fixed draws that pin the jitter fraction u to its lowest, middle and highest values, so each
// expected delay can be stated exactly.
constexpr std::uint64_t kMin = 0;                                          // u = 0
constexpr std::uint64_t kMid = std::uint64_t{1} << 63;                     // u = 0.5
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();  // u just below 1

// For example, attempt 3 with u = 0.5 gives 8 s × (0.75 + 0.25) = 8 s, and attempt 5 with u = 0
// gives 32 s × 0.75 = 24 s.
TEST(BackoffDelay, FollowsTheTableAtBothEndsOfTheJitter) {
  struct Case {
    std::uint32_t attempt;
    std::uint64_t draw;
    std::chrono::nanoseconds want;
  } cases[] = {
      {0, kMin, 1s},  // 0.75 s is raised to exactly 1 s
      {0, kMid, 1s},
      {0, kMax, 1250ms},
      {1, kMin, 1500ms},
      {1, kMax, 2500ms},
      {2, kMin, 3s},
      {3, kMid, 8s},
      {4, kMax, 20s},
      {5, kMin, 24s},
      {5, kMax, 40s},
      {6, kMin, 45s},
      {6, kMax, 60s},  // 75 s is cut to exactly 60 s
      {7, kMid, 60s},
      {40, kMin, 45s},
      {std::numeric_limits<std::uint32_t>::max(), kMax, 60s},
      // u = 0.25: base - 12.5 %
      {3, std::uint64_t{1} << 62, 7s},
      // Only the top 53 bits count.
      {3, kMid | 0x7FF, 8s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << " draw " << c.draw);
    EXPECT_EQ(backoff_delay(c.attempt, c.draw), c.want);
  }
}

TEST(BackoffDelay, StaysInsideItsRange) {
  // The fixed seed makes a failing draw come back on every run, while the many draws still spread
  // across the whole jitter range.
  std::uint64_t x = 88172645463325252ull;  // xorshift: many draws, reproducible
  for (std::uint32_t attempt = 0; attempt < 10; ++attempt) {
    // Attempt 6 would give 64, so from there the base is 60 and the bounds are 45 s and 60 s.
    const double base = std::min(double(1u << attempt), 60.0);
    for (int i = 0; i < 2000; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      const auto d = backoff_delay(attempt, x);
      ASSERT_GE(d, std::chrono::nanoseconds(std::max<std::int64_t>(1e9, base * 0.75e9)));
      ASSERT_LE(d, std::chrono::nanoseconds(std::min<std::int64_t>(60e9, base * 1.25e9)));
    }
  }
}

// With u = 0.5 the jitter factor is exactly 1, so each delay is the bare base: it doubles from 1 s
// and is held at 60 s from the seventh call.
TEST(Reconnector, EachDelayAdvancesTheAttemptUntilReset) {
  Reconnector r([] { return kMid; });
  EXPECT_EQ(r.attempt(), 0u);
  const std::chrono::nanoseconds want[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (auto w : want) EXPECT_EQ(r.next_delay(), w);
  EXPECT_EQ(r.attempt(), 8u);
  // reset sends the counter back to zero, so the next delay is again the 1 s of attempt 0.
  r.reset();
  EXPECT_EQ(r.attempt(), 0u);
  EXPECT_EQ(r.next_delay(), 1s);
}

class ReconnectorWait : public ::testing::Test {
 protected:
  runtime::Runtime rt_{2};
  // gtest builds a new fixture for each test, so every test starts at attempt 0.
  Reconnector reconnector_{[] { return kMin; }};  // 1 s on the first wait
};

TEST_F(ReconnectorWait, ElapsesWithoutAStop) {
  auto [tx, rx] = runtime::watch_channel(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rt_.block_on(reconnector_.wait(rx)));
  // Attempt 0 with u = 0 is 0.75 s raised to 1 s, so the wait must take at least 1 s when nothing
  // stops it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(reconnector_.attempt(), 1u);
}

TEST_F(ReconnectorWait, AStopBeforeOrDuringTheWaitEndsItAtOnce) {
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "before" : "during");
    auto [tx, rx] = runtime::watch_channel(false);
    // Sent before the wait starts, so the wait must notice a value that has already changed.
    if (early) tx.send(true);
    const auto start = std::chrono::steady_clock::now();
    const bool again =
        rt_.block_on([](Reconnector& r, runtime::WatchReceiver<bool> rx,
                        runtime::WatchSender<bool>& tx, bool early) -> runtime::Task<bool> {
          if (!early) {
            // Stop from another task shortly after the wait has begun.
            auto ex = co_await boost::asio::this_coro::executor;
            boost::asio::co_spawn(
                ex,
                [&tx]() -> runtime::Task<void> {
                  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 50ms);
                  co_await timer.async_wait(boost::asio::use_awaitable);
                  tx.send(true);
                },
                boost::asio::detached);
          }
          co_return co_await r.wait(rx);
        }(reconnector_, rx, tx, early));
    EXPECT_FALSE(again);
    // Uninterrupted, the two waits would last 1 s and 1.5 s (attempt 1 with u = 0 is 2 s × 0.75),
    // so staying under 900 ms shows each one was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  }
  // The attempt advances even when the wait is cut short.
  EXPECT_EQ(reconnector_.attempt(), 2u);
}

TEST_F(ReconnectorWait, TheSenderGoneCountsAsAStop) {
  // Only the receiver leaves the lambda, so the sender is destroyed on return, before the wait
  // begins.
  auto rx = [] {
    auto [tx, rx] = runtime::watch_channel(false);
    return rx;
  }();
  EXPECT_FALSE(rt_.block_on(reconnector_.wait(rx)));
}

}  // namespace
