// Terminal session benchmarks, each against what a bare terminal allows:
// - pty_echo_latency_manager_ms: from input() of one byte to the Output
//   event that carries its echo, median over 200 keystrokes into `cat`,
//   50 ms apart (output within the 16 ms pause after other output is
//   gathered by design)
//   (echo_over_connection.py measures the same through the connection);
// - pty_bulk/raw_pty: `cat` of a file through a session until its Exit,
//   over the same `cat` on a bare pty read in 32 KiB reads;
// - pty_trickle_events_per_s: Output events a second from a child that
//   writes one short line every 5 ms (at most one per 16 ms pause: 62.5);
// - pty_idle_100_sessions_mb: resident memory added by 100 idle shells.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "morva_runner/executor/pty.hpp"
#include "morva_runner/runtime/runtime.hpp"
#include "morva_runner/util/base64.hpp"

using namespace morva_runner;
using namespace morva_runner::executor::pty;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

struct Bench {
  runtime::Runtime rt{4};
  std::shared_ptr<PtyManager> manager = PtyManager::make("/tmp");
  std::optional<PtyEventReceiver::Guard> events;

  Bench() {
    auto rx = manager->event_receiver();
    rt.block_on([](std::shared_ptr<PtyEventReceiver> rx,
                   std::optional<PtyEventReceiver::Guard>& g) -> runtime::Task<void> {
      g.emplace(co_await rx->lock());
    }(rx, events));
  }

  PtyEvent next() {
    auto e = rt.block_on([](PtyEventReceiver::Guard& g) -> runtime::Task<std::optional<PtyEvent>> {
      co_return co_await g->recv();
    }(*events));
    if (!e) {
      std::fprintf(stderr, "event channel closed\n");
      std::exit(1);
    }
    return std::move(*e);
  }

  void create(const std::string& id, std::string program, std::vector<std::string> args) {
    protocol::PtyCreatePayload p{id, std::move(program), std::move(args), 0, 0};
    if (auto r = rt.block_on(manager->create(std::move(p))); !r) {
      std::fprintf(stderr, "create: %s\n", r.error().c_str());
      std::exit(1);
    }
  }

  struct Drained {
    std::size_t bytes = 0;
    std::size_t events = 0;
  };

  // Waits for the Exit of `id`, counting its output's bytes and events.
  Drained drain_to_exit(const std::string& id) {
    Drained got;
    for (;;) {
      auto e = next();
      if (auto* out = std::get_if<PtyOutput>(&e)) {
        if (out->session_id == id) {
          const auto& d = out->data;
          got.bytes +=
              d.size() / 4 * 3 - static_cast<std::size_t>(std::count(
                                     d.end() - std::min<std::size_t>(d.size(), 2), d.end(), '='));
          ++got.events;
        }
      } else if (std::get<PtyExit>(e).session_id == id) {
        return got;
      }
    }
  }
};

double echo_latency_ms(Bench& b) {
  b.create("echo", "/bin/cat", {});
  // Let cat start and the terminal settle before the first keystroke.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> samples;
  const auto key = util::base64_encode("k");
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = Clock::now();
    if (auto r = b.rt.block_on(b.manager->input("echo", key)); !r) {
      std::fprintf(stderr, "input: %s\n", r.error().c_str());
      std::exit(1);
    }
    for (;;) {
      auto e = b.next();
      auto* out = std::get_if<PtyOutput>(&e);
      if (out && util::base64_decode(out->data).value_or("").find('k') != std::string::npos) break;
    }
    samples.push_back(ms_since(t0));
  }
  (void)b.rt.block_on(b.manager->close("echo"));
  b.drain_to_exit("echo");
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// The peer: `cat file` on a bare pty, read in 32 KiB reads until EIO.
double raw_pty_ms(const std::string& file, std::size_t& bytes) {
  const auto t0 = Clock::now();
  int master = -1, slave = -1;
  winsize ws{24, 80, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(master);
    ::login_tty(slave);
    ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(slave);
  std::vector<char> buf(32768);
  bytes = 0;
  for (;;) {
    const auto n = ::read(master, buf.data(), buf.size());
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);
  return ms_since(t0);
}

double session_ms(Bench& b, const std::string& file, Bench::Drained& got) {
  const auto t0 = Clock::now();
  b.create("bulk", "/bin/cat", {file});
  got = b.drain_to_exit("bulk");
  return ms_since(t0);
}

constexpr long kTrickleLines = 400;
constexpr long kTrickleGapNs = 5'000'000;

// The trickling child (this program run with --trickle): one short line
// every 5 ms on an absolute schedule, so slow wake-ups do not stretch it.
int trickle_child() {
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < kTrickleLines; ++i) {
    if (::write(STDOUT_FILENO, "tick\n", 5) != 5) return 1;
    next.tv_nsec += kTrickleGapNs;
    if (next.tv_nsec >= 1'000'000'000) next.tv_sec += 1, next.tv_nsec -= 1'000'000'000;
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  return 0;
}

double trickle_events_per_s(Bench& b, const std::string& self) {
  const auto t0 = Clock::now();
  b.create("drip", self, {"--trickle"});
  const auto events = b.drain_to_exit("drip").events;
  const double ms = ms_since(t0);
  std::fprintf(stderr, "  trickle: %zu events in %.0f ms\n", events, ms);
  return static_cast<double>(events) * 1000.0 / ms;
}

double idle_sessions_mb(Bench& b) {
  constexpr int kSessions = 100;
  const long before = rss_kib();
  for (int i = 0; i < kSessions; ++i) b.create("idle" + std::to_string(i), "/bin/sh", {});
  // Every shell shows its prompt, then all sit idle.
  int prompts = 0;
  std::vector<bool> seen(kSessions);
  while (prompts < kSessions) {
    auto e = b.next();
    if (auto* out = std::get_if<PtyOutput>(&e)) {
      const int i = std::stoi(out->session_id.substr(4));
      if (!seen[i]) seen[i] = true, ++prompts;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long during = rss_kib();
  for (int i = 0; i < kSessions; ++i) {
    const auto id = "idle" + std::to_string(i);
    (void)b.rt.block_on(b.manager->close(id));
  }
  for (int exits = 0; exits < kSessions;)
    if (std::holds_alternative<PtyExit>(b.next())) ++exits;
  return static_cast<double>(during - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--trickle") == 0) return trickle_child();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const long mb = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20;
  const std::string file = "/tmp/morva-pty-bench.txt";
  {
    // Text lines, as a terminal usually carries them.
    std::ofstream out(file, std::ios::trunc);
    std::string line(79, 'x');
    line += '\n';
    for (long i = 0; i < mb * 1024 * 1024 / 80; ++i) out << line;
  }
  Bench b;
  std::printf("pty_echo_latency_manager_ms: %.2f\n", echo_latency_ms(b));
  std::fflush(stdout);

  std::size_t raw_bytes = 0;
  Bench::Drained ours_got;
  const double raw = raw_pty_ms(file, raw_bytes);
  const double ours = session_ms(b, file, ours_got);
  std::printf("pty_bulk/raw_pty: %.2f\n", ours / raw);
  std::fprintf(stderr,
               "  bulk: session %.0f ms (%zu bytes in %zu events), raw pty %.0f ms (%zu bytes)\n",
               ours, ours_got.bytes, ours_got.events, raw, raw_bytes);
  std::fflush(stdout);

  std::printf("pty_trickle_events_per_s: %.1f\n", trickle_events_per_s(b, self));
  std::fflush(stdout);

  std::printf("pty_idle_100_sessions_mb: %.1f\n", idle_sessions_mb(b));
  ::unlink(file.c_str());
}
