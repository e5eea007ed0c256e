#include "sleep_prevention/sleep_prevention.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "morva_runner/log/log.hpp"

namespace fs = std::filesystem;
using namespace morva_desktop::sleep_prevention;
using namespace std::chrono_literals;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The state letter of /proc/<pid>/stat, or 0 when there is no such process.
char proc_state(pid_t pid) {
  const auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Processes of the group that still run (zombies have ended).
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = read_file(e.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The watcher, built beside this test.
std::string watcher_path() {
  return (fs::read_symlink("/proc/self/exe").parent_path() / "morva-keep-awake").string();
}

// The held child: the watcher the keep-awake program runs under, which
// leads the program's process group.
pid_t leader_of(SleepPreventionState& state) {
  return state.with_controller([](auto& c) { return c.child_pid(); });
}

// The descriptors a shell script has open, from `ls -l /proc/<pid>/fd`,
// less the one the shell holds on its own script.
std::vector<int> inherited_fds(const std::string& listing, const std::string& script) {
  std::vector<int> out;
  for (const auto& line : lines_of(listing)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos || line.substr(arrow + 4) == script) continue;
    const auto space = line.rfind(' ', arrow - 1);
    out.push_back(std::stoi(line.substr(space + 1, arrow - space - 1)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class SleepPrevention : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("morva-sleep-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    morva_runner::log::set_filter("");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    morva_runner::log::set_filter("");
    fs::remove_all(dir_);
  }

  // A shell line that lists the script's descriptors into `file`: from a
  // child shell, so that no redirection of the script's own is in force.
  static std::string list_fds(const fs::path& file) {
    return "/bin/sh -c \"ls -l /proc/$$/fd > " + file.string() + "\"\n";
  }
  // Shell lines that write `what` to the file `name` in one step.
  std::string publish(const std::string& what, const std::string& name) {
    const auto tmp = (dir_ / (name + ".tmp")).string();
    return "echo " + what + " >> " + tmp + "\nmv " + tmp + " " + (dir_ / name).string() + "\n";
  }

  // A keep-awake stand-in first on PATH: records its descriptors and its
  // arguments, runs the command it is given (as the real program does once
  // it holds the inhibitor) after `delay`, records the pids of itself and
  // of that command, then holds until killed.
  void install_holding_fake(const std::string& delay = "0") {
    install_fake(list_fds(dir_ / "fds") + "printf '%s\\n' \"$@\" > " + (dir_ / "args").string() +
                 "\n" + "echo $$ > " + (dir_ / "pids.tmp").string() + "\n" + "/bin/sleep " + delay +
                 "\n" + held_command() + " &\n" + publish("$!", "pids") + "wait\n");
  }
  // The command after the program's three options, as a shell line.
  static std::string held_command() { return "shift 3; \"$@\""; }
  fs::path fake_path() const { return dir_ / "bin" / "systemd-inhibit"; }
  void install_fake(const std::string& body) {
    const auto path = fake_path();
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  // The pids the holding fake wrote: itself, then its grandchild.
  std::vector<pid_t> fake_pids() {
    EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "pids"); }));
    std::vector<pid_t> out;
    for (const auto& l : lines_of(read_file(dir_ / "pids"))) out.push_back(std::stoi(l));
    return out;
  }
  void expect_group_gone(pid_t leader) {
    EXPECT_TRUE(reaped(leader)) << "leader " << leader << " state " << proc_state(leader);
    EXPECT_TRUE(eventually([&] { return live_members(leader).empty(); }))
        << "members left in group " << leader;
  }

  fs::path dir_;
  std::string old_path_;
};

constexpr SleepPreventionStatus on{true, true};
constexpr SleepPreventionStatus off{false, true};

}  // namespace

TEST_F(SleepPrevention, StatusIsCompactJsonInFieldOrder) {
  EXPECT_EQ(to_json(on).dump(), R"({"enabled":true,"supported":true})");
  EXPECT_EQ(to_json(SleepPreventionStatus{false, false}).dump(),
            R"({"enabled":false,"supported":false})");
}

TEST_F(SleepPrevention, EnableTwiceHoldsOneChildThenDisableStopsItsGroup) {
  install_holding_fake();
  SleepPreventionState state;
  EXPECT_EQ(desktop_sleep_prevention_status(state), off);

  // A descriptor the host left inheritable must not reach the program.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, true), on);
  ::close(stray);
  const auto pids = fake_pids();
  ASSERT_EQ(pids.size(), 2u);
  const pid_t leader = leader_of(state);
  // The command it holds for is the watcher, saying it holds.
  EXPECT_EQ(lines_of(read_file(dir_ / "args")),
            (std::vector<std::string>{"--what=idle", "--who=Morva",
                                      "--why=Sleep prevention requested by the page",
                                      watcher_path(), "--held"}));
  EXPECT_EQ(inherited_fds(read_file(dir_ / "fds"), fake_path().string()),
            (std::vector<int>{0, 1, 2}))
      << read_file(dir_ / "fds");
  EXPECT_EQ(::getpgid(leader), leader);  // a group of its own
  EXPECT_EQ(::getpgid(pids[0]), leader);
  EXPECT_EQ(::getpgid(pids[1]), leader);

  fs::remove(dir_ / "pids");
  EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, true), on);
  EXPECT_EQ(desktop_sleep_prevention_status(state), on);
  EXPECT_EQ(leader_of(state), leader);
  // The controller itself refuses to start a second child too.
  EXPECT_TRUE(state.with_controller([](auto& c) { return c.enable(); }).has_value());
  EXPECT_EQ(leader_of(state), leader);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(dir_ / "pids")) << "a second child was started";

  EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, false), off);
  expect_group_gone(leader);
  EXPECT_EQ(desktop_sleep_prevention_status(state), off);
  // Disabling while idle starts and stops nothing.
  EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, false), off);
  EXPECT_FALSE(fs::exists(dir_ / "pids"));
}

TEST_F(SleepPrevention, ChildKilledFromOutsideIsReportedOffAndReaped) {
  install_holding_fake();
  SleepPreventionState state;
  ASSERT_EQ(desktop_sleep_prevention_set_enabled(state, true), on);
  const pid_t leader = leader_of(state);
  ASSERT_EQ(::kill(-leader, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return proc_state(leader) == 'Z'; }));

  EXPECT_EQ(desktop_sleep_prevention_status(state), off);
  EXPECT_TRUE(reaped(leader));
  // It can be enabled again afterwards.
  fs::remove(dir_ / "pids");
  EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, true), on);
  const pid_t second = leader_of(state);
  EXPECT_NE(second, leader);
  EXPECT_TRUE(state.cleanup());
  expect_group_gone(second);
}

TEST_F(SleepPrevention, CleanupStopsTheChildAndIdleCleanupDoesNothing) {
  install_holding_fake();
  morva_runner::log::set_filter("warn");
  {
    SleepPreventionState state;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(state.cleanup());  // idle: nothing to stop, nothing to say
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(dir_ / "pids"));

    ASSERT_EQ(desktop_sleep_prevention_set_enabled(state, true), on);
    const pid_t leader = leader_of(state);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(state.cleanup());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_group_gone(leader);
    EXPECT_EQ(desktop_sleep_prevention_status(state), off);
  }
  // A state dropped while holding takes its child with it.
  fs::remove(dir_ / "pids");
  pid_t leader = -1;
  {
    SleepPreventionState state;
    ASSERT_EQ(desktop_sleep_prevention_set_enabled(state, true), on);
    leader = leader_of(state);
  }
  expect_group_gone(leader);
}

// A host that dies without its exit path (SIGKILL) takes the keep-awake
// program and whatever it started with it.
TEST_F(SleepPrevention, GroupDiesWithAKilledHost) {
  install_holding_fake();
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    auto* state = new SleepPreventionState;  // never freed: the process is killed
    const bool on_now = desktop_sleep_prevention_set_enabled(*state, true) == on;
    std::ofstream(dir_ / "leader.tmp") << (on_now ? leader_of(*state) : -1) << "\n";
    fs::rename(dir_ / "leader.tmp", dir_ / "leader");
    for (;;) ::pause();
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "leader"); }));
  const pid_t leader = std::stoi(read_file(dir_ / "leader"));
  const auto pids = fake_pids();
  ::kill(host, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(host, &status, 0), host);
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(eventually([&] { return live_members(leader).empty(); }))
      << "members left in group " << leader;
  for (pid_t pid : pids)
    EXPECT_TRUE(eventually([&] { return proc_state(pid) == 0 || proc_state(pid) == 'Z'; })) << pid;
}

TEST_F(SleepPrevention, ChildThatEndsAtOnceIsNotReportedEnabled) {
  // The real program ends at once, failing, where no inhibitor can be taken.
  for (const char* code : {"0", "1"}) {
    SCOPED_TRACE(code);
    fs::remove(dir_ / "pid");
    install_fake(publish("$$", "pid") + "exit " + code + "\n");
    SleepPreventionState state;
    EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, true), off);
    EXPECT_EQ(leader_of(state), -1);
    ASSERT_TRUE(fs::exists(dir_ / "pid"));
    EXPECT_EQ(desktop_sleep_prevention_status(state), off);
  }

  // The controller alone stays stale until refreshed: its enable returns
  // once the child has ended.
  SleepPreventionController controller;
  ASSERT_TRUE(controller.enable().has_value());
  const pid_t child = controller.child_pid();
  EXPECT_EQ(proc_state(child), 'Z');
  EXPECT_TRUE(controller.active());
  controller.refresh();
  EXPECT_FALSE(controller.active());
  EXPECT_EQ(controller.child_pid(), -1);
  EXPECT_TRUE(reaped(child));
}

// The answer waits for the program's word: one that takes its time to
// hold is on, one that fails after a while is off, one that never says is
// stopped at the bound.
TEST_F(SleepPrevention, EnabledOnlyOnceTheProgramSaysItHolds) {
  install_holding_fake("0.5");
  {
    SleepPreventionState state;
    EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, true), on);
    EXPECT_EQ(fake_pids().size(), 2u);
    EXPECT_TRUE(state.cleanup());
  }

  install_fake("/bin/sleep 0.5\nexit 1\n");
  {
    SleepPreventionState state;
    EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, true), off);
    EXPECT_EQ(leader_of(state), -1);
  }

  fs::remove(dir_ / "pids");
  install_fake(publish("$$", "pids") + "exec /bin/sleep 300\n");
  morva_runner::log::set_filter("morva_desktop::sleep_prevention=warn");
  SleepPreventionController controller(1000ms);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(controller.enable().has_value());
  const auto warnings = lines_of(testing::internal::GetCapturedStderr());
  EXPECT_FALSE(controller.active());
  EXPECT_EQ(controller.child_pid(), -1);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].ends_with("] caffeinate did not take the inhibitor within 1000 ms; stopping it"))
      << warnings[0];
  const auto pids = fake_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(eventually([&] { return proc_state(pids[0]) == 0 || proc_state(pids[0]) == 'Z'; }));
}

TEST_F(SleepPrevention, MissingProgramFailsAndStaysIdle) {
  ::setenv("PATH", (dir_ / "bin").string().c_str(), 1);  // an empty folder
  SleepPreventionState state;
  EXPECT_EQ(desktop_sleep_prevention_set_enabled(state, true),
            std::unexpected(
                std::string("Failed to start caffeinate: No such file or directory (os error 2)")));
  EXPECT_EQ(desktop_sleep_prevention_status(state), off);
  EXPECT_TRUE(state.cleanup());
}

TEST_F(SleepPrevention, ChildReapedBehindOurBackIsForgottenWithWarnings) {
  // The program is the watcher's only child: once it is killed the
  // watcher ends too, and with the watcher reaped the group is gone.
  install_fake(publish("$$", "pids") + "shift 3; exec \"$@\"\n");
  morva_runner::log::set_filter("morva_desktop::sleep_prevention=warn");
  struct Case {
    const char* name;
    bool refresh;  // status first (refresh), else cleanup (no refresh)
    std::vector<std::string> warnings;
  } cases[] = {
      {"refresh", true, {"Failed to inspect caffeinate process: No child processes (os error 10)"}},
      {"cleanup",
       false,
       {"Failed to stop caffeinate: No such process (os error 3)",
        "Failed to wait for caffeinate exit: No child processes (os error 10)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "pids");
    SleepPreventionState state;
    ASSERT_EQ(desktop_sleep_prevention_set_enabled(state, true), on);
    const pid_t leader = leader_of(state);
    ASSERT_EQ(::kill(fake_pids()[0], SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    // A helper the script ran may linger in the group for a moment.
    ASSERT_TRUE(eventually([&] { return ::kill(-leader, 0) != 0; }));

    testing::internal::CaptureStderr();
    if (c.refresh) {
      EXPECT_EQ(desktop_sleep_prevention_status(state), off);
    } else {
      EXPECT_FALSE(state.cleanup());
    }
    const auto lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), c.warnings.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(" WARN "), std::string::npos) << lines[i];
      EXPECT_TRUE(lines[i].ends_with("] " + c.warnings[i])) << lines[i];
    }
    EXPECT_EQ(desktop_sleep_prevention_status(state), off);
  }
}

// As built the watcher sits beside the program; installed, in the install's
// libexec folder (cmake/Install.cmake), found from the program's own folder.
TEST_F(SleepPrevention, FindsTheWatcherBesideTheProgramOrWhereTheInstallPutsIt) {
  const auto bin = dir_ / "prefix" / "bin";
  const auto installed = dir_ / "prefix" / "libexec" / "morva-desktop" / "morva-keep-awake";
  fs::create_directories(bin);
  fs::create_directories(installed.parent_path());
  const auto exe = bin / "morva-desktop";
  EXPECT_EQ(watcher_for(exe), std::nullopt);
  std::ofstream(installed) << "#!/bin/sh\n";
  fs::permissions(installed, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(watcher_for(exe), std::nullopt) << "not executable";
  fs::permissions(installed, fs::perms::owner_all);
  EXPECT_EQ(watcher_for(exe), installed.string());
  std::ofstream(bin / "morva-keep-awake") << "#!/bin/sh\n";
  fs::permissions(bin / "morva-keep-awake", fs::perms::owner_all);
  EXPECT_EQ(watcher_for(exe), (bin / "morva-keep-awake").string());
}

TEST(SleepPreventionState, HolderThatThrowsPoisonsTheState) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SleepPreventionState state;
        try {
          state.with_controller(
              [](SleepPreventionController&) -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception&) {
        }
        state.cleanup();
      },
      "sleep prevention state poisoned");
}
