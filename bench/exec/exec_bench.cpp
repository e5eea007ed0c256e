// One "exec" of `true` against a bare posix_spawn + waitpid of `sh -c true`,
// interleaved in one run; prints `exec/posix_spawn: ratio` of the medians.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "morva_runner/executor/executor.hpp"
#include "morva_runner/runtime/runtime.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void bare_spawn() {
  char sh[] = "sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int per_round = 40;
  morva_runner::runtime::Runtime rt(2);
  const morva_runner::executor::Executor ex(std::filesystem::current_path());
  std::vector<double> ours, bare;
  for (int r = 0; r < rounds; ++r) {
    // The calls run inside one task, as the dispatcher makes them.
    auto t0 = Clock::now();
    rt.block_on(
        [](const morva_runner::executor::Executor& e, int n) -> morva_runner::runtime::Task<void> {
          for (int i = 0; i < n; ++i) {
            // Named: g++ 12 mishandles a braced temporary inside co_await.
            morva_runner::protocol::ExecPayload payload{"true", {}, 10};
            auto call = e.exec(std::move(payload));
            const auto res = co_await std::move(call);
            if (res.exit_code != 0)
              std::fprintf(stderr, "exec failed: %s\n", res.stderr_text.c_str());
          }
        }(ex, per_round));
    auto t1 = Clock::now();
    for (int i = 0; i < per_round; ++i) bare_spawn();
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double>(t1 - t0).count() / per_round);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() / per_round);
  }
  std::fprintf(stderr, "exec: ours %.3f ms, posix_spawn %.3f ms\n", median(ours) * 1e3,
               median(bare) * 1e3);
  std::printf("exec/posix_spawn: %.2f\n", median(ours) / median(bare));
}
