#include "morva_runner/executor/pty/pty_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <thread>

#include "support.hpp"

using namespace morva_runner::executor::pty;
using pty_test::read_all;
using pty_test::ScratchDir;
using pty_test::unix_lines;

namespace {

// A program spawned on a fresh terminal whose child side is already released,
// so the output ends when the child does.
struct Spawned {
  MasterPty master;
  PtyReader reader;
  PtyChild child;
};

Spawned spawn_on_pty(CommandSpec cmd, PtySize size = {}) {
  auto pair = open_pty(size);
  EXPECT_TRUE(pair) << pair.error();
  auto child = pair->slave.spawn(cmd);
  EXPECT_TRUE(child) << child.error();
  auto reader = pair->master.try_clone_reader();
  EXPECT_TRUE(reader) << reader.error();
  return Spawned{std::move(pair->master), std::move(*reader), std::move(*child)};
}

std::string run_sh(const std::string& script, const std::string& cwd = "/") {
  auto s = spawn_on_pty({"/bin/sh", {"-c", script}, cwd});
  auto out = unix_lines(read_all(s.reader));
  EXPECT_TRUE(s.child.wait());
  return out;
}

// Restores an environment variable when the test ends.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvOverride() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST(PtySystem, SizeIsSetAtOpenAndByResizeIncludingZero) {
  auto pair = open_pty({30, 100});
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_EQ(pair->master.size(), (PtySize{30, 100}));
  ASSERT_TRUE(pair->master.resize({0, 0}));
  EXPECT_EQ(pair->master.size(), (PtySize{0, 0}));
}

TEST(PtySystem, ChildRunsOnTheTerminalAsItsControllingTerminal) {
  auto s = spawn_on_pty({"/bin/sh",
                         {"-c",
                          "test -t 0 && test -t 1 && test -t 2 && echo std-tty;"
                          " echo ctty > /dev/tty; stty size"},
                         "/"},
                        {33, 101});
  EXPECT_EQ(unix_lines(read_all(s.reader)), "std-tty\nctty\n33 101\n");
  auto st = s.child.wait();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->success());
}

TEST(PtySystem, ChildInheritsNoOtherDescriptor) {
  // Deliberately without close-on-exec: the child must still not see it.
  pty_test::UniqueFdHolder stray(::open("/dev/null", O_RDONLY));
  ASSERT_GE(stray.get(), 0);
  const auto n = std::to_string(stray.get());
  // No pipeline: while one is being set up, the shell itself holds its pipe.
  // The ":" keeps the shell from exec'ing ls, which would list its own fds.
  EXPECT_EQ(run_sh("ls -1 /proc/$$/fd; :"), "0\n1\n2\n");
  EXPECT_EQ(run_sh("test -e /proc/$$/fd/" + n + " && echo leaked || echo clean"), "clean\n");
}

TEST(PtySystem, WorkingDirectoryFallsBackToHome) {
  ScratchDir dir;
  EXPECT_EQ(run_sh("pwd", dir.str()), dir.str() + "\n");
  EnvOverride home("HOME", dir.str().c_str());
  EXPECT_EQ(run_sh("pwd", (dir.path() / "missing").string()), dir.str() + "\n");
  dir.write("plain-file", "", std::filesystem::perms::owner_read);
  EXPECT_EQ(run_sh("pwd", (dir.path() / "plain-file").string()), dir.str() + "\n");
}

TEST(PtySystem, ShellVariableIsAddedOnlyWhenMissing) {
  {
    EnvOverride shell("SHELL", "/some/shell");
    EXPECT_EQ(run_sh("echo $SHELL"), "/some/shell\n");
  }
  EnvOverride shell("SHELL", nullptr);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string expected = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  EXPECT_EQ(run_sh("echo $SHELL"), expected + "\n");
}

TEST(PtySystem, ProgramResolution) {
  ScratchDir dir;
  const auto tool = dir.script("tool", "echo tool");
  const auto data = dir.write("data", "x", std::filesystem::perms::owner_read);
  const auto missing = [](const std::string& p) {
    return "Unable to spawn " + p +
           " because it doesn't exist on the filesystem and was not found in PATH";
  };
  struct Case {
    std::string program;
    std::optional<std::string> found;  // nullopt: the error text
  } cases[] = {
      {"/bin/sh", "/bin/sh"},
      {tool.string(), tool.string()},
      {"tool", tool.string()},  // relative to the working directory
      {"./tool", dir.str() + "/./tool"},
      {data.string(), std::nullopt},  // not executable
      {"data", std::nullopt},
      {dir.str(), std::nullopt},  // a directory
      {"no-such-program-here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = resolve_program(c.program, dir.str());
    if (c.found) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.found);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), missing(c.program));
    }
  }
  // A name found in neither place is found through PATH.
  auto sh = resolve_program("sh", dir.str());
  ASSERT_TRUE(sh) << sh.error();
  EXPECT_TRUE(sh->ends_with("/sh"));
  {
    EnvOverride path("PATH", dir.str().c_str());
    EXPECT_FALSE(resolve_program("sh", "/"));
    EXPECT_TRUE(resolve_program("tool", "/"));
  }
}

TEST(PtySystem, SpawnReportsAProgramThatCannotStart) {
  ScratchDir dir;
  auto pair = open_pty({});
  ASSERT_TRUE(pair);
  auto r = pair->slave.spawn({"no-such-program-here", {}, dir.str()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Unable to spawn no-such-program-here because it doesn't exist on the filesystem and "
            "was not found in PATH");
  // Executable but not a program the system can load.
  dir.write("garbage",
            "\x7f"
            "ELF garbage",
            std::filesystem::perms::owner_all);
  r = pair->slave.spawn({"./garbage", {}, dir.str()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("exec " + dir.str() + "/./garbage: ")) << r.error();
  EXPECT_TRUE(r.error().ends_with("(os error 8)")) << r.error();
  EXPECT_TRUE(pty_test::child_pids().empty());
}

TEST(PtySystem, WaitMapsHowTheChildEnded) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
  } cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto s = spawn_on_pty({"/bin/sh", {"-c", c.script}, "/"});
    read_all(s.reader);
    for (int again = 0; again < 2; ++again) {
      auto st = s.child.wait();
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(st->code, c.code);
      EXPECT_EQ(st->signal, c.signal);
    }
  }
}

TEST(PtySystem, KillHangsUpThenKills) {
  struct Case {
    std::string script;
    int signal;
  } cases[] = {
      {"echo ready; exec sleep 100", SIGHUP},
      // Ignores the hang-up, so the last step has to kill it.
      {"trap '' HUP; echo ready; exec sleep 100", SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto s = spawn_on_pty({"/bin/sh", {"-c", c.script}, "/"});
    std::string seen;
    char buf[256];
    while (seen.find("ready") == std::string::npos) {
      auto n = s.reader.read(buf);
      ASSERT_TRUE(n && *n > 0);
      seen.append(buf, *n);
    }
    ASSERT_TRUE(s.child.kill());
    auto st = s.child.wait();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->signal, c.signal);
    // Reaped: a second kill signals nothing and succeeds.
    EXPECT_TRUE(s.child.kill());
  }
}

TEST(PtySystem, WriterIsTakenOnceAndReachesTheChild) {
  auto s = spawn_on_pty({"/bin/cat", {}, "/"});
  auto writer = s.master.take_writer();
  ASSERT_TRUE(writer) << writer.error();
  auto again = s.master.take_writer();
  EXPECT_FALSE(again);
  ASSERT_TRUE(writer->write_all("hi\n\x04"));
  // Echo, cat's copy, then the end of output once cat has gone.
  EXPECT_EQ(unix_lines(read_all(s.reader)), "hi\nhi\n");
  auto st = s.child.wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(PtySystem, ReaderIsReadyForBytesAndForTheEndOfOutput) {
  using Clock = std::chrono::steady_clock;
  auto s = spawn_on_pty({"/bin/cat", {}, "/"});
  auto writer = s.master.take_writer();
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(s.reader.ready_before(Clock::now() - std::chrono::seconds(1)), false);
  EXPECT_EQ(s.reader.ready_before(Clock::now() + std::chrono::milliseconds(20)), false);
  ASSERT_TRUE(writer->write_all("hi\n\x04"));
  // Every wait up to the end of output is answered by the terminal, never by
  // the deadline: the end reads at once too.
  std::string out;
  char buf[4096];
  for (;;) {
    ASSERT_EQ(s.reader.ready_before(Clock::now() + std::chrono::seconds(20)), true) << out;
    auto n = s.reader.read(buf);
    ASSERT_TRUE(n) << n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(unix_lines(out), "hi\nhi\n");
  EXPECT_TRUE(s.child.wait());
}

TEST(PtySystem, ChildDroppedUnwaitedLeavesNoZombie) {
  {
    auto s = spawn_on_pty({"/bin/sh", {"-c", "sleep 0.2"}, "/"});
    EXPECT_EQ(pty_test::child_pids().size(), 1u);
  }  // dropped while running, terminal and all
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pty_test::child_pids().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(pty_test::child_pids().empty());
}
