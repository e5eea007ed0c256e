// Load and faults through the harness process: many requests over one
// connection, a peer that stops reading, a peer that keeps dying.
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>

#include "test_support.hpp"

namespace {

using namespace morva_test;

// What "bounded" means for the runner's resident memory. AddressSanitizer
// keeps freed memory in quarantine (256 MiB unless told otherwise), which
// fills at the pace the runner frees memory: the runner gets a small one, so
// that growth is the runner's own, and more room for the sanitizer's shadow.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kRssLimitKib = 1024 * 1024;
constexpr long kRssGrowthKib = 64 * 1024;
#else
constexpr long kRssLimitKib = 64 * 1024;
constexpr long kRssGrowthKib = 16 * 1024;
#endif

std::vector<std::string> runner_env(const TempDir& work) {
  std::vector<std::string> env = {"HOME=" + work.path()};
#if defined(__SANITIZE_ADDRESS__)
  env.emplace_back("ASAN_OPTIONS=quarantine_size_mb=16");
#endif
  return env;
}

struct Runner {
  Runner(const std::string& url, const TempDir& work)
      : child({MORVA_HARNESS, "--url", url, "--token", "load-token", "--work-dir", work.path()},
              runner_env(work)) {}
  Child child;
};

Json read_request(const std::string& path) {
  return {{"type", "read_file"}, {"payload", {{"path", path}}}};
}

TEST(Load, TenThousandRequestsHundredInFlightAnsweredOnceEach) {
  TempDir work;
  work.write("small.txt", std::string(100, 'x'));
  Peer peer;
  Runner runner(peer.url(), work);
  ASSERT_TRUE(peer.next_message("info"));
  const long rss_before = runner.child.rss_kib();
  peer.command({{"op", "load"},
                {"count", 10000},
                {"inflight", 100},
                {"request", read_request("small.txt")}});
  auto done = peer.wait_for([](const Json& e) { return e["event"] == "load_done"; }, 150s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["answered"], 10000);
  EXPECT_EQ((*done)["duplicates"], 0);
  EXPECT_EQ((*done)["unknown"], 0);
  EXPECT_EQ((*done)["failed"], 0);
  const long rss_after = runner.child.rss_kib();
  std::cout << "10000 requests in " << (*done)["seconds"] << " s; runner RSS " << rss_before
            << " -> " << rss_after << " KiB\n";
  EXPECT_LT(rss_after, kRssLimitKib);
}

// Requests in flight are not limited, so what bounds the runner here is the
// wait of the read loop for room to queue a pong.
TEST(Load, APeerThatStopsReadingKeepsTheRunnerBounded) {
  TempDir work;
  Peer peer;
  Runner runner(peer.url(), work);
  ASSERT_TRUE(peer.next_message("info"));
  peer.command({{"op", "pause"}});
  peer.command({{"op", "flood"}, {"count", 2000000}, {"request", {{"type", "ping"}}}});
  std::this_thread::sleep_for(3s);
  const long rss_early = runner.child.rss_kib();
  std::this_thread::sleep_for(3s);
  const long rss_late = runner.child.rss_kib();
  std::cout << "peer not reading: runner RSS " << rss_early << " KiB at 3 s, " << rss_late
            << " KiB at 6 s\n";
  EXPECT_LT(rss_late, 4 * kRssLimitKib);
  EXPECT_LT(rss_late - rss_early, kRssGrowthKib);
  // A stop still ends the runner although its writer is stuck.
  runner.child.signal(SIGTERM);
  EXPECT_TRUE(runner.child.wait(15s));
}

TEST(Load, TwentyServerRestartsEachReconnectAfterAboutASecond) {
  TempDir work;
  auto peer = std::make_unique<Peer>(Peer::Options{.reuse_port = true});
  const int port = peer->port();
  Runner runner(peer->url(), work);
  ASSERT_TRUE(peer->next_message("info"));
  auto dial_failures = [&] {
    const std::string err = runner.child.err();
    int n = 0;
    for (auto at = err.find("dial failed"); at != std::string::npos;
         at = err.find("dial failed", at + 1))
      ++n;
    return n;
  };
  double worst = 0;
  int timed_rounds = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int failures_before = dial_failures();
    // The successor listens before its predecessor dies, so however slowly
    // it started, the runner's first dial after its back-off finds it.
    auto next = std::make_unique<Peer>(Peer::Options{.port = port, .reuse_port = true});
    const auto killed_at = std::chrono::steady_clock::now();
    peer = std::move(next);  // SIGKILL: the connection drops without a close frame
    ASSERT_TRUE(peer->next_message("info", 10s));
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed_at).count();
    // The back-off starts again at 1 to 1.25 s after every greeting. (A
    // round with a refused dial, should one still happen, has a longer
    // second delay; it proves nothing either way.)
    if (dial_failures() == failures_before) {
      ++timed_rounds;
      worst = std::max(worst, waited);
      EXPECT_LT(waited, 2.0);
    }
  }
  std::cout << "20 restarts: " << timed_rounds << " without a refused dial, slowest reconnect "
            << worst << " s\n";
  EXPECT_GE(timed_rounds, 5);
  EXPECT_TRUE(runner.child.wait_err("Connection lost: read error:", 1s, 20));
}

}  // namespace
