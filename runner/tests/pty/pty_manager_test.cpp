#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "morva_runner/executor/pty.hpp"
#include "morva_runner/log/log.hpp"
#include "morva_runner/runtime/runtime.hpp"
#include "morva_runner/util/base64.hpp"
#include "support.hpp"

using namespace morva_runner;
using namespace morva_runner::executor::pty;
using namespace std::chrono_literals;
using protocol::PtyCreatePayload;
namespace fs = std::filesystem;
using pty_test::ScratchDir;
using pty_test::unix_lines;

namespace {

// What one session's events amounted to.
struct SessionEvents {
  std::string output;  // decoded, in order
  std::size_t output_events = 0;
  std::size_t largest_event = 0;  // decoded bytes
  std::optional<std::int32_t> exit_code;
};

// A manager whose event receiver the fixture holds locked, as an owner's
// forwarder would.
class PtyManagerTest : public ::testing::Test {
 protected:
  PtyManagerTest() : manager_(PtyManager::make(dir_.str())), receiver_(manager_->event_receiver()) {
    // Guards cannot be default-made, so the lock leaves the task by reference.
    block(
        [](PtyEventReceiver& r, std::optional<PtyEventReceiver::Guard>& g) -> runtime::Task<void> {
          g.emplace(co_await r.lock());
        }(*receiver_, events_));
  }

  template <class T>
  T block(runtime::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  PtyManager::Result create(const std::string& id, std::optional<std::string> command = {},
                            std::vector<std::string> args = {}, std::uint16_t cols = 0,
                            std::uint16_t rows = 0) {
    return block(
        manager_->create(PtyCreatePayload{id, std::move(command), std::move(args), cols, rows}));
  }
  PtyManager::Result sh(const std::string& id, const std::string& script) {
    return create(id, "/bin/sh", {"-c", script});
  }
  PtyManager::Result input(const std::string& id, const std::string& bytes) {
    return block(manager_->input(id, util::base64_encode(bytes)));
  }
  std::vector<std::string> list() { return block(manager_->list_sessions()); }

  std::optional<PtyEvent> next_event(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = (*events_)->try_recv()) return e;
      std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
  }

  // Takes events until `id` has exited; events of other sessions are kept
  // aside in `others_`. Fails the test on anything after an Exit.
  SessionEvents until_exit(const std::string& id) {
    SessionEvents s;
    while (!s.exit_code) {
      auto e = next_event();
      if (!e) {
        ADD_FAILURE() << "no Exit for " << id;
        return s;
      }
      if (auto* out = std::get_if<PtyOutput>(&*e)) {
        if (out->session_id != id) {
          others_.push_back(*e);
          continue;
        }
        auto bytes = util::base64_decode(out->data);
        EXPECT_TRUE(bytes) << out->data;
        s.output += bytes.value_or("");
        ++s.output_events;
        s.largest_event = std::max(s.largest_event, bytes.value_or("").size());
      } else {
        auto& exit = std::get<PtyExit>(*e);
        if (exit.session_id != id) {
          others_.push_back(*e);
          continue;
        }
        s.exit_code = exit.exit_code;
      }
    }
    return s;
  }

  // Reads `id`'s output until it holds `text`; returns what was read.
  std::string until_output(const std::string& id, const std::string& text) {
    std::string seen;
    while (seen.find(text) == std::string::npos) {
      auto e = next_event();
      if (!e) {
        ADD_FAILURE() << "no " << text << " from " << id << " in " << seen;
        break;
      }
      auto* out = std::get_if<PtyOutput>(&*e);
      if (!out || out->session_id != id) {
        ADD_FAILURE() << "unexpected event while waiting for " << text;
        break;
      }
      seen += util::base64_decode(out->data).value_or("");
    }
    return seen;
  }

  void expect_quiet(std::chrono::milliseconds for_ = 100ms) {
    auto e = next_event(for_);
    EXPECT_FALSE(e) << "stray event";
  }

  runtime::Runtime rt_{4};
  ScratchDir dir_;
  std::shared_ptr<PtyManager> manager_;
  std::shared_ptr<PtyEventReceiver> receiver_;
  std::optional<PtyEventReceiver::Guard> events_;
  std::vector<PtyEvent> others_;
};

}  // namespace

TEST_F(PtyManagerTest, NewManagerHasNoSessions) {
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(manager_->work_dir(), dir_.str());
}

TEST_F(PtyManagerTest, OutputArrivesInOrderBeforeOneExit) {
  struct Case {
    std::string script;
    std::string output;
    std::int32_t exit_code;
  } cases[] = {
      {"printf 'one\\ntwo\\n'", "one\ntwo\n", 0},
      {"printf 'x'; exit 3", "x", 1},
      {"echo bye; kill -TERM $$", "bye\n", 1},
      {"kill -KILL $$", "", 1},
      // Raw bytes pass undecoded, including a split multi-byte character.
      {"printf '\\377\\000\\303'; sleep 0.05; printf '\\251'", std::string("\xff\x00\xc3\xa9", 4),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_TRUE(sh("s", c.script));
    auto s = until_exit("s");
    EXPECT_EQ(unix_lines(s.output), c.output);
    EXPECT_EQ(s.exit_code, c.exit_code);
    EXPECT_TRUE(others_.empty());
    EXPECT_TRUE(list().empty());
  }
  expect_quiet();
}

TEST_F(PtyManagerTest, LargeOutputArrivesWholeAndInOrder) {
  ASSERT_TRUE(sh("big", "seq 1 30000"));
  auto s = until_exit("big");
  std::string expected;
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(unix_lines(s.output), expected);
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_GT(s.output_events, 1u);
}

// One read of a terminal yields at most about 4 KiB; the reader gathers
// reads until 16 KiB are there or the pause is over.
TEST_F(PtyManagerTest, BulkOutputGathersPastOneTerminalRead) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += fmt::format("{:049d}\n", i);
  const auto file = dir_.write("bulk.txt", text, fs::perms::owner_read);
  ASSERT_TRUE(create("bulk", "/bin/cat", {file.string()}));
  auto s = until_exit("bulk");
  EXPECT_EQ(unix_lines(s.output), text);
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_GE(s.largest_event, 16384u);
}

// A line every 5 ms leaves at most one event per 16 ms pause. Each event
// ends a pause that began after the one before, so the count is bounded by
// the elapsed time alone.
TEST_F(PtyManagerTest, TricklingOutputYieldsAtMostOneEventPerPause) {
  constexpr int kLines = 60;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(sh("drip", fmt::format("i=0; while [ $i -lt {} ]; do echo line$i; sleep 0.005; "
                                     "i=$((i+1)); done",
                                     kLines)));
  auto s = until_exit("drip");
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  std::string expected;
  for (int i = 0; i < kLines; ++i) expected += fmt::format("line{}\n", i);
  EXPECT_EQ(unix_lines(s.output), expected);
  EXPECT_LE(s.output_events, static_cast<std::size_t>(elapsed / 16ms) + 2);
}

// While the owner holds the events it took (their output not yet sent), the
// session reads no more than a few hundred KiB: the child waits on its own
// output. Once they are let go, the rest follows in order.
TEST_F(PtyManagerTest, HeldOutputHoldsTheChildUp) {
  constexpr int kLines = 2'000'000;  // about 15 MB
  ASSERT_TRUE(sh("flood", fmt::format("stty -opost; exec seq 1 {}", kLines)));
  std::vector<PtyEvent> held;
  std::size_t held_bytes = 0;
  // Until the reader stops: a wait that ends early only sees less.
  for (auto e = next_event(); e; e = next_event(500ms)) {
    ASSERT_TRUE(std::holds_alternative<PtyOutput>(*e)) << "the child ended while held";
    held_bytes += std::get<PtyOutput>(*e).data.size();
    held.push_back(std::move(*e));
  }
  EXPECT_GT(held_bytes, 0u);
  EXPECT_LE(held_bytes, 512u * 1024);
  std::string output;
  for (const auto& e : held) output += util::base64_decode(std::get<PtyOutput>(e).data).value();
  held.clear();
  auto s = until_exit("flood");
  EXPECT_EQ(s.exit_code, 0);
  output += s.output;
  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected);
}

TEST_F(PtyManagerTest, CreateDefaultsAndProgramChoice) {
  const auto shell_script = dir_.script("fake-shell", "echo \"fake shell $*\"");
  // The test process's own SHELL decides the default program.
  const char* old = std::getenv("SHELL");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* shell;  // SHELL while creating; nullptr: unset
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::uint16_t cols, rows;
    std::string output;
  } cases[] = {
      {nullptr, "/bin/sh", {"-c", "stty size"}, 0, 0, "24 80\n"},
      {nullptr, "/bin/sh", {"-c", "stty size"}, 132, 0, "24 132\n"},
      {nullptr, "/bin/sh", {"-c", "stty size"}, 0, 50, "50 80\n"},
      {shell_script.c_str(), std::nullopt, {"a", "b"}, 0, 0, "fake shell a b\n"},
      {shell_script.c_str(), "", {"c"}, 0, 0, "fake shell c\n"},
      {nullptr, std::nullopt, {"-c", "echo $0"}, 0, 0, "/bin/sh\n"},
      // A SHELL that is not valid text counts as unset.
      {"/bin/\xff", std::nullopt, {"-c", "echo $0"}, 0, 0, "/bin/sh\n"},
      // Started in the manager's directory; a relative name is found there.
      {nullptr, "fake-shell", {"here"}, 0, 0, "fake shell here\n"},
      {nullptr, "/bin/pwd", {}, 0, 0, dir_.str() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    c.shell ? ::setenv("SHELL", c.shell, 1) : ::unsetenv("SHELL");
    ASSERT_TRUE(create("d", c.command, c.args, c.cols, c.rows));
    auto s = until_exit("d");
    EXPECT_EQ(unix_lines(s.output), c.output);
  }
  saved ? ::setenv("SHELL", saved->c_str(), 1) : ::unsetenv("SHELL");
}

TEST_F(PtyManagerTest, InputReachesTheChildAndResizeChangesTheTerminal) {
  ASSERT_TRUE(create("i", "/bin/sh", {}, 0, 0));
  ASSERT_TRUE(block(manager_->resize("i", 120, 40)));
  ASSERT_TRUE(input("i", "stty size; echo m''ark\n"));
  EXPECT_THAT(unix_lines(until_output("i", "mark")), testing::HasSubstr("40 120\n"));
  // 0 is passed on, not defaulted.
  ASSERT_TRUE(block(manager_->resize(protocol::PtyResizePayload{"i", 0, 0})));
  ASSERT_TRUE(block(manager_->input(
      protocol::PtyInputPayload{"i", util::base64_encode("stty size; echo e''nd; exit 0\n")})));
  auto s = until_exit("i");
  EXPECT_THAT(unix_lines(s.output), testing::HasSubstr("0 0\n"));
  EXPECT_EQ(s.exit_code, 0);
}

TEST_F(PtyManagerTest, ErrorsNameTheSessionFirstAndTheFaultNext) {
  const auto missing = [](std::string_view id) {
    return "session " + std::string(id) + " not found";
  };
  EXPECT_EQ(block(manager_->input("nope", "!!")).error(), missing("nope"));
  EXPECT_EQ(block(manager_->resize("nope", 10, 10)).error(), missing("nope"));
  EXPECT_EQ(block(manager_->close("nope")).error(), missing("nope"));

  ASSERT_TRUE(create("c", "/bin/cat"));
  for (std::string bad : {"aGk", "aGk=\n", "a!==", "aGl="}) {
    SCOPED_TRACE(bad);
    auto r = block(manager_->input("c", bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "decode input: " + util::base64_decode(bad).error());
  }
  // Nothing of the bad inputs reached cat: only this line and its copy.
  ASSERT_TRUE(input("c", "ok\n\x04"));
  auto s = until_exit("c");
  EXPECT_EQ(unix_lines(s.output), "ok\nok\n");

  EXPECT_EQ(create("x", "no-such-program-here").error(),
            "spawn pty: Unable to spawn no-such-program-here because it doesn't exist on the "
            "filesystem and was not found in PATH");
  EXPECT_TRUE(list().empty());
  expect_quiet();
}

// A NUL would end the text for the system, which would then run a shorter
// command or argument than the one asked for.
TEST_F(PtyManagerTest, NulInCommandOrArgumentsIsRefusedAndRunsNothing) {
  const auto marker = dir_.path() / "ran";
  const std::string touch = "touch '" + marker.string() + "'";
  using namespace std::string_literals;
  struct Case {
    std::optional<std::string> command;
    std::vector<std::string> args;
  } cases[] = {
      {"/bin/sh\0x"s, {"-c", touch}},
      {"sh\0x"s, {"-c", touch}},
      {"\0"s, {"-c", touch}},
      {"/bin/sh", {"-c", touch + "\0; echo b"s}},
      {"/bin/sh", {"-c\0"s, touch}},
      {"/bin/sh", {"-c", touch, "\0"s}},
      // The default program too.
      {std::nullopt, {"-c", touch + "\0x"s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.value_or("(default)") + " " + fmt::format("{}", fmt::join(c.args, " ")));
    auto r = create("nul", c.command, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "spawn pty: Invalid argument (os error 22)");
    EXPECT_TRUE(list().empty());
  }
  EXPECT_TRUE(pty_test::child_pids().empty());
  EXPECT_FALSE(fs::exists(marker));
  expect_quiet();
}

TEST_F(PtyManagerTest, IdentifierInUseIsRefused) {
  ASSERT_TRUE(create("same", "/bin/cat"));
  EXPECT_EQ(create("same", "/bin/cat").error(), "session same already exists");
  EXPECT_EQ(list(), std::vector<std::string>{"same"});
  EXPECT_EQ(pty_test::child_pids().size(), 1u);
  ASSERT_TRUE(block(manager_->close("same")));
  EXPECT_EQ(until_exit("same").exit_code, 1);
}

TEST_F(PtyManagerTest, OverlappingCreatesOfOneIdentifierLeaveOneSession) {
  constexpr int kCreates = 8;
  auto results = std::make_shared<std::vector<PtyManager::Result>>(kCreates);
  std::vector<runtime::JoinHandle> tasks;
  for (int i = 0; i < kCreates; ++i)
    tasks.push_back(
        rt_.spawn([](std::shared_ptr<PtyManager> m, auto out, int i) -> runtime::Task<void> {
          PtyCreatePayload p{"dup", "/bin/cat", {}, 0, 0};
          (*out)[i] = co_await m->create(std::move(p));
        }(manager_, results, i)));
  for (auto& t : tasks) block(t.join());
  int ok = 0;
  for (const auto& r : *results) {
    if (r)
      ++ok;
    else
      EXPECT_EQ(r.error(), "session dup already exists");
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(list(), std::vector<std::string>{"dup"});
  EXPECT_EQ(pty_test::child_pids().size(), 1u);
  ASSERT_TRUE(block(manager_->close("dup")));
  EXPECT_EQ(until_exit("dup").exit_code, 1);
  expect_quiet();
}

TEST_F(PtyManagerTest, CloseKillsAndTheExitStillFollows) {
  ASSERT_TRUE(sh("k", "echo ready; exec sleep 100"));
  until_output("k", "ready");
  ASSERT_TRUE(block(manager_->close("k")));
  // Gone from the map at once; the reader reports the end.
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(block(manager_->close("k")).error(), "session k not found");
  auto s = until_exit("k");
  EXPECT_EQ(s.exit_code, 1);
  expect_quiet();
  EXPECT_TRUE(pty_test::child_pids().empty());
}

TEST_F(PtyManagerTest, ReusedIdentifierIsNotDisturbedByTheOldSessionsEnd) {
  // The old child ignores the hang-up and leaves a helper holding the
  // terminal for a while, so its Exit comes after the new session exists.
  ASSERT_TRUE(sh("r", "trap '' HUP; sleep 1 & echo ready; exec sleep 100"));
  until_output("r", "ready");
  ASSERT_TRUE(block(manager_->close("r")));
  ASSERT_TRUE(create("r", "/bin/cat"));
  EXPECT_EQ(until_exit("r").exit_code, 1);  // the old session's end
  EXPECT_EQ(list(), std::vector<std::string>{"r"});
  ASSERT_TRUE(input("r", "still here\n"));
  EXPECT_THAT(until_output("r", "still here\r\nstill here"), testing::HasSubstr("still here"));
  ASSERT_TRUE(input("r", "\x04"));
  auto s = until_exit("r");
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_TRUE(list().empty());
}

TEST_F(PtyManagerTest, DroppingTheManagerEndsNoSession) {
  ASSERT_TRUE(sh("keep", "sleep 0.3; echo done"));
  manager_.reset();
  auto s = until_exit("keep");
  EXPECT_EQ(unix_lines(s.output), "done\n");
  EXPECT_EQ(s.exit_code, 0);
  // With the manager and every reader gone, the channel closes.
  auto closed = block([](PtyEventReceiver::Guard& g) -> runtime::Task<bool> {
    co_return !(co_await g->recv());
  }(*events_));
  EXPECT_TRUE(closed);
}

TEST_F(PtyManagerTest, StartAndCloseAreLogged) {
  log::set_filter("morva_runner::executor::pty=info");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(create("logged", "/bin/cat"));
  ASSERT_TRUE(block(manager_->close("logged")));
  const auto err = testing::internal::GetCapturedStderr();
  log::set_filter("");
  EXPECT_THAT(err, testing::HasSubstr("PTY session logged started: /bin/cat"));
  EXPECT_THAT(err, testing::HasSubstr("PTY session logged closed"));
  EXPECT_THAT(err, testing::HasSubstr("morva_runner::executor::pty"));
  until_exit("logged");
}

TEST_F(PtyManagerTest, ManySessionsLeaveNoDescriptorOrChildBehind) {
  // One session first, so that lazily made runtime parts are in the baseline.
  ASSERT_TRUE(create("warm", "/bin/cat"));
  ASSERT_TRUE(block(manager_->close("warm")));
  until_exit("warm");
  const auto fds = pty_test::open_fd_count();

  constexpr int kBatches = 10, kPerBatch = 20;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<runtime::JoinHandle> tasks;
    for (int i = 0; i < kPerBatch; ++i) {
      const auto id = "m" + std::to_string(b) + "_" + std::to_string(i);
      tasks.push_back(
          rt_.spawn([](std::shared_ptr<PtyManager> m, std::string id) -> runtime::Task<void> {
            PtyCreatePayload p{id, "/bin/cat", {}, 0, 0};
            auto r = co_await m->create(std::move(p));
            EXPECT_TRUE(r) << r.error();
            r = co_await m->close(id);
            EXPECT_TRUE(r) << r.error();
          }(manager_, id)));
    }
    for (auto& t : tasks) block(t.join());
    std::size_t exits = 0;
    while (exits < kPerBatch) {
      auto e = next_event();
      ASSERT_TRUE(e);
      if (auto* x = std::get_if<PtyExit>(&*e)) {
        EXPECT_EQ(x->exit_code, 1);
        ++exits;
      }
    }
  }
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(pty_test::open_fd_count(), fds);
  EXPECT_TRUE(pty_test::child_pids().empty());
}
