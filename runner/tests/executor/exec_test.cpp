// Shell commands through real child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "morva_runner/executor/executor.hpp"
#include "morva_runner/runtime/fd.hpp"
#include "morva_runner/runtime/runtime.hpp"
#include "temp_tree.hpp"

namespace {

using morva_runner::executor::Executor;
using morva_runner::executor::exec::truncate_bytes;
using morva_runner::protocol::ExecPayload;
using morva_runner::protocol::ExecResult;
using morva_test::TempTree;

// The UTF-8 encoding of U+FFFD, the replacement character that invalid output bytes become.
const std::string fffd = "\xEF\xBF\xBD";

// run(string) uses the default working directory and a 10 s time-out. The runtime has two workers.
class Exec : public morva_test::InTree {
 protected:
  ExecResult run(ExecPayload p) { return rt.block_on(ex.exec(std::move(p))); }
  ExecResult run(std::string command) { return run(ExecPayload{std::move(command), {}, 10}); }
  morva_runner::runtime::Runtime rt{2};
};

// truncate_bytes keeps at most limit bytes, then replaces each invalid or cut sequence with one
// U+FFFD. So the result can exceed the limit. For "a\xC3\xA9" at limit 2, "a\xC3" remains and its
// lone lead byte becomes fffd, giving 4 bytes. Three bytes of the four-byte emoji likewise become
// a single fffd.
TEST(TruncateBytes, CutsAtTheLimitAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "hel"},
      {"", 3, ""},
      {"a\xC3\xA9", 2, "a" + fffd},  // é cut after its first byte
      {"\xE2\x82\xAC", 2, fffd},     // € cut inside: one replacement
      {"a\xFF"
       "b",
       10, "a" + fffd + "b"},
      {"\xF0\x9F\x98\x80z", 3, fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(truncate_bytes(c.in, c.limit), c.want);
  }
}

// A shell killed by a signal gives exit code -1, but what it wrote before is kept. The $0|$1 case
// shows the command runs under sh with no extra arguments. A missing command gives the shell's
// 127.
TEST_F(Exec, ExitCodesOutputAndSignals) {
  struct Case {
    std::string command;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"echo hi", 0, "hi\n", ""},
      {"echo oops >&2; exit 3", 3, "", "oops\n"},
      {"exit 255", 255, "", ""},
      {"echo before; kill -9 $$", -1, "before\n", ""},
      {"printf 'a\\377b'", 0, "a" + fffd + "b", ""},
      {"printf \"%s\" \"$0|$1\"", 0, "sh|", ""},
      {"no_such_command_here 2>/dev/null", 127, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = run(c.command);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

// Both nullopt and "" mean the working directory itself. A missing directory gives -1 with the
// system text on stderr and runs nothing. A NUL in the command is rejected before running.
TEST_F(Exec, WorkingDirectoryChoice) {
  t.dir("sub");
  EXPECT_EQ(run(ExecPayload{"pwd -P", std::nullopt, 10}).stdout_text, work + "\n");
  EXPECT_EQ(run(ExecPayload{"pwd -P", "", 10}).stdout_text, work + "\n");
  EXPECT_EQ(run(ExecPayload{"pwd -P", "sub", 10}).stdout_text, work + "/sub\n");
  const auto missing = run(ExecPayload{"pwd", "missing", 10});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_EQ(missing.stderr_text, "No such file or directory (os error 2)");
  const auto nul = run(ExecPayload{std::string("echo a\0b", 8), {}, 10});
  EXPECT_EQ(nul.exit_code, -1);
  EXPECT_EQ(nul.stdout_text, "");
}

// Each stream is capped at 1048576 bytes (1 MiB) independently. 2000000 bytes yield exactly the
// cap, and stdout stays "x\n" while stderr is capped. Exit code 0 in the tee case means all 50 MB
// were consumed, so reading goes on past the cap and only what is kept is limited.
TEST_F(Exec, OutputIsCappedPerStream) {
  struct Case {
    std::string command;
    std::size_t out_size, err_size;
  };
  const std::vector<Case> cases = {
      {"head -c 2000000 /dev/zero | tr '\\0' a", 1048576, 0},
      {"head -c 1048576 /dev/zero | tr '\\0' a", 1048576, 0},
      {"head -c 1048575 /dev/zero | tr '\\0' a", 1048575, 0},
      {"head -c 3000000 /dev/zero | tr '\\0' a >&2; echo x", 2, 1048576},
      {"head -c 50000000 /dev/zero | tr '\\0' a | tee /dev/stderr", 1048576, 1048576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = run(c.command);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text.size(), c.out_size);
    EXPECT_EQ(r.stderr_text.size(), c.err_size);
  }
  // A character cut by the limit ends in one replacement character.
  const auto cut = run("head -c 1048575 /dev/zero | tr '\\0' a; printf '\\303\\251tail'");
  ASSERT_EQ(cut.stdout_text.size(), 1048575u + 3u);
  EXPECT_EQ(cut.stdout_text.substr(1048575), fffd);
}

// Polls for up to 100 × 20 ms = 2 s until the shell has written its pid. Returns 0 if none
// appears.
pid_t read_pid(const std::filesystem::path& p) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(p);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// True once /proc shows the process gone (not even a zombie).
bool vanishes(pid_t pid, std::chrono::seconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// "exec sleep" makes the pid in the file the sleeping process. After the 1 s time-out, stdout is
// empty even though "early" was printed. kill(pid, 0) succeeding shows the process still exists.
// Its disappearance from /proc within 10 s shows it was later waited for, not left a zombie.
TEST_F(Exec, TimeOutLeavesTheChildRunningAndReapsItLater) {
  const auto r = run(ExecPayload{"echo $$ > pid; echo early; exec sleep 2", {}, 1});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_EQ(r.stderr_text, "command timed out after 1s");
  const pid_t pid = read_pid(t.at("pid"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the child must not be killed at the time-out";
  EXPECT_TRUE(vanishes(pid, std::chrono::seconds(10))) << "the child was left a zombie";
}

// A zero time-out expires before "sleep 1" ends. The large values, up to the maximum uint64, must
// not wrap into a short time-out: "echo ok" still completes normally.
TEST_F(Exec, ZeroAndHugeTimeOuts) {
  const auto zero = run(ExecPayload{"sleep 1", {}, 0});
  EXPECT_EQ(zero.exit_code, -1);
  EXPECT_EQ(zero.stderr_text, "command timed out after 0s");
  for (std::uint64_t big :
       {std::uint64_t{1} << 40, std::uint64_t{9'300'000'000}, ~std::uint64_t{0}}) {
    SCOPED_TRACE(big);
    const auto r = run(ExecPayload{"echo ok", {}, big});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stdout_text, "ok\n");
  }
}

// The background subshell keeps stdout open, so the result waits for the pipe to close and
// includes "late", not just the shell's exit.
TEST_F(Exec, WaitsForABackgroundProcessHoldingTheOutput) {
  const auto r = run("(sleep 0.3; echo late) & echo early");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "early\nlate\n");
}

// The waiter loops until "flag" exists. If an exec held the only worker while its child ran, the
// maker could never run and the waiter would time out after 20 s.
TEST_F(Exec, ACommandDoesNotHoldAWorker) {
  // One worker: the first command finishes only if the second can run meanwhile.
  morva_runner::runtime::Runtime one(1);
  using namespace boost::asio::experimental::awaitable_operators;
  // Named tasks: g++ 12 mishandles temporaries inside a co_await expression.
  auto waiter = ex.exec({"while [ ! -e flag ]; do sleep 0.02; done; echo seen", {}, 20});
  auto maker = ex.exec({"sleep 0.2; touch flag", {}, 20});
  auto both_task = [](auto a,
                      auto b) -> morva_runner::runtime::Task<std::tuple<ExecResult, ExecResult>> {
    co_return co_await (std::move(a) && std::move(b));
  };
  auto both = one.block_on(both_task(std::move(waiter), std::move(maker)));
  EXPECT_EQ(std::get<0>(both).stdout_text, "seen\n");
  EXPECT_EQ(std::get<1>(both).exit_code, 0);
}

}  // namespace

namespace {

// A command sees only its standard streams, even while the runner holds a
// descriptor that is not close-on-exec (ls's own 3 reads the directory).
TEST_F(Exec, ACommandInheritsOnlyItsStandardStreams) {
  // The descriptor is opened without O_CLOEXEC. The child still lists only 0, 1, 2 and ls's own 3,
  // with and without a working directory.
  morva_runner::runtime::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  EXPECT_EQ(run("ls /proc/self/fd").stdout_text, "0\n1\n2\n3\n");
  t.dir("sub");
  EXPECT_EQ(run(ExecPayload{"ls /proc/self/fd", "sub", 10}).stdout_text, "0\n1\n2\n3\n");
}

// Each payload is moved into exec inside the loop, so the coroutine must not rely on the caller's
// payload after the co_await begins.
TEST_F(Exec, AwaitedFromATaskWithAMovedPayload) {
  // The shape a request handler uses.
  auto task = [](const Executor& e, int n) -> morva_runner::runtime::Task<std::string> {
    std::string out;
    for (int i = 0; i < n; ++i) {
      ExecPayload p{"echo " + std::to_string(i), std::string(""), 10};
      out += (co_await e.exec(std::move(p))).stdout_text;
    }
    co_return out;
  };
  EXPECT_EQ(rt.block_on(task(ex, 3)), "0\n1\n2\n");
}

}  // namespace
