// Times search_in_files and find_files over a corpus against the peer tools
// run in the same process on the same tree, and prints `name: ratio` lines
// (median of our time over median of the peer's). Content search is
// compared twice: on every core against rg's default threads, and with the
// whole process (peer included) pinned to one core against `rg -j1`.
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "morva_runner/executor/executor.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the program in `dir`, draining its output through a pipe (a peer
// writing to /dev/null may stop early); returns the number of output lines.
std::size_t run_peer(const std::vector<std::string>& argv, const std::string& dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::size_t lines = 0;
  char buf[65536];
  for (;;) {
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  }
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return lines;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(const char* name, int rounds, const std::function<std::size_t()>& ours,
             const std::function<std::size_t()>& peer) {
  std::vector<double> a, b;
  std::size_t na = 0, nb = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    na = ours();
    auto t1 = Clock::now();
    nb = peer();
    auto t2 = Clock::now();
    a.push_back(std::chrono::duration<double>(t1 - t0).count());
    b.push_back(std::chrono::duration<double>(t2 - t1).count());
  }
  std::fprintf(stderr, "%s: ours %.1f ms (%zu results), peer %.1f ms (%zu lines)\n", name,
               median(a) * 1e3, na, median(b) * 1e3, nb);
  std::printf("%s: %.2f\n", name, median(a) / median(b));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: search_bench CORPUS [ROUNDS]\n");
    return 2;
  }
  const std::string corpus = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const morva_runner::executor::Executor ex(corpus);

  struct SearchCase {
    const char* name;
    std::string pattern;
  };
  const std::vector<SearchCase> searches = {
      {"literal", "gtk_widget_get_tooltip_markup"},
      {"alternation", "zlibCompileFlags|XML_GetCurrent[A-Z][a-z]+Number"},
  };
  cpu_set_t all, one;
  ::sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  for (const bool single : {false, true}) {
    if (single) ::sched_setaffinity(0, sizeof one, &one);
    for (const auto& c : searches) {
      const std::string name =
          std::string("search_in_files/") + (single ? "rg_j1_one_core[" : "rg[") + c.name + "]";
      std::vector<std::string> peer = {"rg", "--no-ignore", "--hidden", "-n", c.pattern, "."};
      if (single) peer.insert(peer.begin() + 1, "-j1");
      compare(
          name.c_str(), rounds,
          [&] { return ex.search_in_files("", c.pattern, std::nullopt).value().size(); },
          [&] { return run_peer(peer, corpus); });
    }
    if (single) ::sched_setaffinity(0, sizeof all, &all);
  }
  const std::vector<SearchCase> finds = {
      {"find_files/fd_j1[suffix]", "*.pyc"},
      {"find_files/fd_j1[pattern]", "zlib*.h"},
  };
  for (const auto& c : finds) {
    compare(
        c.name, rounds, [&] { return ex.find_files("", c.pattern).value().size(); },
        [&] {
          return run_peer({"fdfind", "-u", "-j1", "-g", c.pattern, "."}, corpus);
        });
  }
}
