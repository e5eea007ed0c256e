// One "exec" of `true` against a bare posix_spawn + waitpid of `sh -c true`,
// and one "read_file" of a small file against a plain open/read/close of
// it, each interleaved in one run; prints `exec/posix_spawn` and
// `read_file/plain_read`, ratios of the medians. `--read-only N` and
// `--exec-only N` make N calls of one kind and nothing else (for counting
// their system calls).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "morva_runner/executor/executor.hpp"
#include "morva_runner/runtime/runtime.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using morva_runner::executor::Executor;

void bare_spawn() {
  char sh[] = "sh", c[] = "-c", t[] = "true";
  char* argv[] = {sh, c, t, nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
}

// What a program without confinement does: open, read to the end, close.
std::size_t plain_read(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[65536];
  std::size_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

// CPU time of this process (all its threads, not its children), seconds.
double own_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A scratch working directory holding one 4 KiB file, removed at the end.
struct ReadTree {
  ReadTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "morva-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    file = dir + "/src/small.txt";
    std::filesystem::create_directories(dir + "/src");
    std::ofstream(file) << std::string(4096, 'x');
  }
  ~ReadTree() { std::filesystem::remove_all(dir); }
  std::string dir, file;
};

void read_file_calls(const Executor& ex, int n) {
  for (int i = 0; i < n; ++i) {
    if (!ex.read_file("src/small.txt")) std::abort();
  }
}

// The calls run inside one task, as the dispatcher makes them.
void exec_calls(morva_runner::runtime::Runtime& rt, const Executor& ex, int n) {
  rt.block_on([](const Executor& e, int count) -> morva_runner::runtime::Task<void> {
    for (int i = 0; i < count; ++i) {
      // Named: g++ 12 mishandles a braced temporary inside co_await.
      morva_runner::protocol::ExecPayload payload{"true", {}, 10};
      auto call = e.exec(std::move(payload));
      const auto res = co_await std::move(call);
      if (res.exit_code != 0) std::fprintf(stderr, "exec failed: %s\n", res.stderr_text.c_str());
    }
  }(ex, n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--read-only") == 0) {
    ReadTree tree;
    const Executor ex(tree.dir);
    read_file_calls(ex, std::atoi(argv[2]));
    return 0;
  }
  morva_runner::runtime::Runtime rt(2);
  const Executor ex(std::filesystem::current_path());
  if (argc > 2 && std::strcmp(argv[1], "--exec-only") == 0) {
    exec_calls(rt, ex, std::atoi(argv[2]));
    return 0;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const int per_round = 40;
  std::vector<double> ours, bare;
  double ours_cpu = 0, bare_cpu = 0;
  for (int r = 0; r < rounds; ++r) {
    const double c0 = own_cpu();
    auto t0 = Clock::now();
    exec_calls(rt, ex, per_round);
    auto t1 = Clock::now();
    const double c1 = own_cpu();
    for (int i = 0; i < per_round; ++i) bare_spawn();
    auto t2 = Clock::now();
    ours_cpu += c1 - c0;
    bare_cpu += own_cpu() - c1;
    ours.push_back(std::chrono::duration<double>(t1 - t0).count() / per_round);
    bare.push_back(std::chrono::duration<double>(t2 - t1).count() / per_round);
  }
  const double calls = static_cast<double>(rounds) * per_round;
  std::fprintf(stderr, "exec: ours %.3f ms (%.0f us of our CPU), posix_spawn %.3f ms (%.0f us)\n",
               median(ours) * 1e3, ours_cpu / calls * 1e6, median(bare) * 1e3,
               bare_cpu / calls * 1e6);
  std::printf("exec/posix_spawn: %.2f\n", median(ours) / median(bare));

  ReadTree tree;
  const Executor rex(tree.dir);
  const int reads = 2000;
  std::vector<double> confined, plain;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    read_file_calls(rex, reads);
    auto t1 = Clock::now();
    for (int i = 0; i < reads; ++i) {
      if (plain_read(tree.file.c_str()) != 4096) std::abort();
    }
    auto t2 = Clock::now();
    confined.push_back(std::chrono::duration<double>(t1 - t0).count() / reads);
    plain.push_back(std::chrono::duration<double>(t2 - t1).count() / reads);
  }
  std::fprintf(stderr, "read_file: ours %.2f us, plain open/read/close %.2f us\n",
               median(confined) * 1e6, median(plain) * 1e6);
  std::printf("read_file/plain_read: %.2f\n", median(confined) / median(plain));
}
