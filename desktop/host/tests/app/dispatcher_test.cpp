// The host's command dispatcher: matching, argument decoding in table order
// with its texts, and where each command runs.
#include "app/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fake_platform.hpp>
#include <future>
#include <thread>

#include "app/command_args.hpp"
#include "local_terminal/local_terminal_state.hpp"
#include "runner/runner_state.hpp"
#include "sleep_prevention/sleep_prevention.hpp"

namespace morva_desktop::app {
namespace {

using morva_shell::AppHandle;
using morva_shell::Invoke;
using morva_shell::Outcome;
using namespace std::chrono_literals;

// Registers the three states the commands look up on a detached handle. The constructor body may
// use `rt` because members are initialised, in declaration order, before it runs.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // The runner state shares the process-wide runtime below and gets a fake platform instead of a
    // real one.
    app.manage(runner::RunnerState::create(
        rt, std::make_shared<morva_runner::platform::fake::FakePlatform>()));
    app.manage(std::make_shared<sleep_prevention::SleepPreventionState>());
    app.manage(local_terminal::LocalTerminalState::create_in("/tmp"));
  }

  // One answer as the responder saw it, so tests can check both the outcome and where and when it
  // was delivered.
  struct Answer {
    Outcome outcome;
    // Id of the thread that ran the responder; compared with the test thread to tell inline
    // answers from worker answers.
    std::thread::id thread;
    bool before_return;  // answered inside the dispatcher's call
  };

  // nullopt when the dispatcher does not know the name.
  std::optional<Answer> call(const std::string& name, morva_shell::InvokeBody body,
                             const AppHandle* on = nullptr) {
    // Held through shared_ptr because the responder may run on a worker after `call` has moved on.
    // A second answer to one invoke would make `set_value` throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    // Stays false while `dispatch` runs. A command that answers inline therefore records `!false`,
    // so `before_return` is true; one that answers on a worker after dispatch returned records
    // false.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    Invoke invoke{name, std::move(body), "main",
                  morva_shell::Responder([promise, returned](Outcome o) {
                    promise->set_value({std::move(o), std::this_thread::get_id(), !*returned});
                  })};
    auto future = promise->get_future();
    // `dispatch` returns false for names it does not own. `on` lets a test use a handle other than
    // the fixture's `app`.
    bool handled = dispatch(on ? *on : app, invoke);
    *returned = true;
    // An unknown name gets no answer, so the future is not waited on.
    if (!handled) return std::nullopt;
    // The bound turns a command that never responds into a test failure instead of a hung run.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      return std::nullopt;
    }
    return future.get();
  }

  AppHandle app = AppHandle::detached();
  // Tasks may drop the last state reference on a worker, so the runtime
  // lives as long as the process, as it does in the host.
  std::shared_ptr<morva_runner::runtime::Runtime> rt = [] {
    static auto shared = std::make_shared<morva_runner::runtime::Runtime>(2);
    return shared;
  }();
  // Every URL handed to the opener, in order; the stub opener never fails.
  std::vector<std::string> opened;
  CommandDispatcher dispatch{rt,
                             [this](const std::string& url) -> std::expected<void, std::string> {
                               opened.push_back(url);
                               return {};
                             }};
};

// Decoding passed when the outcome is not an argument error.
bool decoded(const Outcome& o) {
  // Errors raised inside a body, such as an unknown session, still count as decoded because they
  // lack the `invalid args` prefix.
  return o || !o.error().starts_with("invalid args");
}

// Each error names the first key that fails, in the order the command's table reads them, and
// quotes the offending value with its JSON type.
TEST_F(DispatcherTest, DecodesArgumentsInTableOrderWithTheirTexts) {
  struct Case {
    std::string command;
    Json args;
    Outcome expected;
  };
  // Builds an error outcome so each case can compare the full error text with `EXPECT_EQ`.
  auto err = [](std::string text) { return Outcome(std::unexpected(std::move(text))); };
  const std::vector<Case> cases = {
      {"runner_is_available", Json::object(), Json(true)},
      {"runner_is_available", Json{{"anything", 1}}, Json(true)},
      {"desktop_open_url", Json::object(),
       err("invalid args `url` for command `desktop_open_url`: command desktop_open_url missing "
           "required key url")},
      {"desktop_open_url", Json{{"url", nullptr}},
       err("invalid args `url` for command `desktop_open_url`: invalid type: null, expected a "
           "string")},
      {"desktop_open_url", Json{{"url", "not a url"}, {"extra", true}}, Json(nullptr)},
      // The opener would get the address cut at the NUL.
      {"desktop_open_url", Json{{"url", std::string("https://a.example/\0b", 20)}},
       err("Failed to open URL: Invalid argument (os error 22)")},
      {"desktop_sleep_prevention_set_enabled", Json{{"enabled", "true"}},
       err("invalid args `enabled` for command `desktop_sleep_prevention_set_enabled`: invalid "
           "type: string \"true\", expected a boolean")},
      {"desktop_sleep_prevention_set_enabled", Json::object(),
       err("invalid args `enabled` for command `desktop_sleep_prevention_set_enabled`: command "
           "desktop_sleep_prevention_set_enabled missing required key enabled")},
      // Neither `args` nor `cols`: `args` comes first in the table.
      {"local_terminal_create", Json{{"rows", 24}},
       err("invalid args `args` for command `local_terminal_create`: command "
           "local_terminal_create missing required key args")},
      {"local_terminal_create", Json{{"args", Json::array()}, {"cols", 65536}, {"rows", 24}},
       err("invalid args `cols` for command `local_terminal_create`: invalid value: integer "
           "`65536`, expected u16")},
      {"local_terminal_create", Json{{"args", Json::array()}, {"cols", -1}, {"rows", 24}},
       err("invalid args `cols` for command `local_terminal_create`: invalid value: integer "
           "`-1`, expected u16")},
      {"local_terminal_create", Json{{"args", Json::array()}, {"cols", 80.0}, {"rows", 24}},
       err("invalid args `cols` for command `local_terminal_create`: invalid type: floating "
           "point `80`, expected u16")},
      {"local_terminal_create", Json{{"args", Json::array({"-l", 3})}, {"cols", 80}, {"rows", 24}},
       err("invalid args `args` for command `local_terminal_create`: invalid type: integer `3`, "
           "expected a string")},
      {"local_terminal_create",
       Json{{"command", 5}, {"args", Json::array()}, {"cols", 80}, {"rows", 24}},
       err("invalid args `command` for command `local_terminal_create`: invalid type: integer "
           "`5`, expected a string")},
      {"local_terminal_resize", Json{{"sessionId", "local_pty_1"}, {"cols", 80}},
       err("invalid args `rows` for command `local_terminal_resize`: command "
           "local_terminal_resize missing required key rows")},
      {"local_terminal_input", Json{{"sessionId", 1}, {"data", "aGk="}},
       err("invalid args `sessionId` for command `local_terminal_input`: invalid type: integer "
           "`1`, expected a string")},
      {"local_terminal_exists", Json::array(),
       err("invalid args `sessionId` for command `local_terminal_exists`: command "
           "local_terminal_exists missing required key sessionId")},
      {"runner_start", Json{{"url", "wss://h"}},
       err("invalid args `token` for command `runner_start`: command runner_start missing "
           "required key token")},
      {"runner_start", Json{{"token", "t"}, {"url", "wss://h"}, {"workDir", 1}},
       err("invalid args `workDir` for command `runner_start`: invalid type: integer `1`, "
           "expected a string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    // The fixture's `call` has no `on` handle, so every case runs against the fixture's fully
    // managed app.
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome, c.expected);
  }
  // Only the plain string reached the opener. The URL holding a NUL is refused with an os-error
  // text before the opener is called. The extra key beside `not a url` was ignored, and no URL
  // syntax check ran.
  EXPECT_EQ(opened, std::vector<std::string>{"not a url"});
}

// The edge values here must pass decoding: `cols` 0 and `rows` 65535 are the ends of the u16
// range, and extra keys are ignored. The unknown session `nope` may fail, but only inside the
// body.
TEST_F(DispatcherTest, WellFormedArgumentsReachTheBody) {
  struct Case {
    std::string command;
    Json args;
  };
  const std::vector<Case> cases = {
      {"local_terminal_resize", Json{{"sessionId", "nope"}, {"cols", 0}, {"rows", 65535}}},
      {"local_terminal_input", Json{{"sessionId", "nope"}, {"data", "aGk="}}},
      {"local_terminal_close", Json{{"sessionId", "nope"}}},
      {"local_terminal_exists", Json{{"sessionId", "nope"}, {"unused", Json::array()}}},
      {"runner_stop", Json::object()},
      {"runner_status", Json::object()},
      {"desktop_computer_use_status", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer);
    // gtest evaluates the streamed message only when the check fails, so `error()` is read only
    // from an error outcome.
    EXPECT_TRUE(decoded(answer->outcome)) << answer->outcome.error();
  }
}

// The readers themselves, for what the bodies above cannot show safely.
TEST(CommandArgsTest, OptionalTextsAndSixteenBitBounds) {
  const morva_shell::InvokeBody body =
      Json{{"none", nullptr}, {"text", "x"}, {"zero", 0},   {"max", 65535}, {"big", 65536},
           {"neg", -1},       {"exp", 1e3},  {"str", "80"}, {"list", {"a"}}};
  // The command name given here appears only in error texts.
  CommandArgs a("local_terminal_create", body);
  // A null value and a missing key both give nullopt for optional_text, yet u16 rejects each of
  // them with a different text.
  EXPECT_EQ(a.optional_text("none").value(), std::nullopt);
  EXPECT_EQ(a.optional_text("absent").value(), std::nullopt);
  EXPECT_EQ(a.optional_text("text").value(), "x");
  EXPECT_EQ(a.u16("zero").value(), 0);
  EXPECT_EQ(a.u16("max").value(), 65535);
  EXPECT_EQ(a.texts("list").value(), std::vector<std::string>{"a"});
  struct Bad {
    std::string key;
    std::string why;
  };
  // `exp` holds an integral value 1000 but is stored as a float, so u16 rejects it by type; only
  // JSON integers are accepted.
  for (const auto& b : std::vector<Bad>{
           {"big", "invalid value: integer `65536`, expected u16"},
           {"neg", "invalid value: integer `-1`, expected u16"},
           {"exp", "invalid type: floating point `1000`, expected u16"},
           {"str", "invalid type: string \"80\", expected u16"},
           {"none", "invalid type: null, expected u16"},
           {"absent", "command local_terminal_create missing required key absent"},
       }) {
    SCOPED_TRACE(b.key);
    // Every reader error has the form `invalid args` + key + `for command` + name, followed by the
    // reason.
    EXPECT_EQ(a.u16(b.key).error(),
              "invalid args `" + b.key + "` for command `local_terminal_create`: " + b.why);
  }
}

TEST(HostCommandTable, HoldsTheThirteenCommandsOnce) {
  // The comparison is exact and ordered, so adding, removing or reordering a command in the host
  // table means updating this list.
  auto names = host_command_names();
  EXPECT_EQ(
      std::vector<std::string_view>(names.begin(), names.end()),
      (std::vector<std::string_view>{
          "local_terminal_create", "local_terminal_input", "local_terminal_resize",
          "local_terminal_close", "local_terminal_exists", "runner_start", "runner_stop",
          "runner_status", "runner_is_available", "desktop_computer_use_status", "desktop_open_url",
          "desktop_sleep_prevention_status", "desktop_sleep_prevention_set_enabled"}));
}

TEST_F(DispatcherTest, UnknownNamesAreLeftToTheShell) {
  // Matching is exact: a change of case, trailing space or newline, a prefix, or another plugin's
  // name is not claimed.
  for (std::string name : {"", "Runner_is_available", "runner_is_available ", "runner",
                           "plugin:shell|open", "desktop_open_url\n"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call(name, Json::object()));
  }
}

TEST_F(DispatcherTest, BytesPayloadIsRefusedForTheFirstKey) {
  // A bytes body cannot supply named keys, so the first key the command reads reports it.
  auto answer = call("desktop_open_url", morva_shell::Bytes{1, 2, 3});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->outcome.error(),
            "invalid args `url` for command `desktop_open_url`: command desktop_open_url expected "
            "a value for key url but the IPC call used a bytes payload");
  EXPECT_TRUE(opened.empty());
}

// `runner_is_available` answers on the caller's thread before `dispatch` returns. The others
// answer on another thread, so callers must not rely on a reply having arrived when `dispatch`
// returns.
TEST_F(DispatcherTest, SynchronousCommandsAnswerInsideTheCallAndAsynchronousOnWorkers) {
  const auto here = std::this_thread::get_id();
  for (std::string name : {"runner_is_available"}) {
    SCOPED_TRACE(name);
    auto answer = call(name, Json::object());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->before_return);
    EXPECT_EQ(answer->thread, here);
  }
  // The sleep commands may wait for the keep-awake program: never here.
  for (std::string name :
       {"runner_status", "local_terminal_exists", "desktop_sleep_prevention_status",
        "desktop_sleep_prevention_set_enabled"}) {
    SCOPED_TRACE(name);
    // One body carries both `sessionId` and `enabled`; each command reads its own key and ignores
    // the other.
    auto answer = call(name, Json{{"sessionId", "x"}, {"enabled", false}});
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->thread, here);
  }
}

TEST_F(DispatcherTest, SleepCommandsAnswerTheOrderedStatusObject) {
  auto status = call("desktop_sleep_prevention_status", Json::object());
  ASSERT_TRUE(status && status->outcome);
  // The dumped text is compared, so the key order, `enabled` before `supported`, is part of the
  // expected output.
  EXPECT_EQ(status->outcome->dump(), R"({"enabled":false,"supported":true})");
  auto off = call("desktop_sleep_prevention_set_enabled", Json{{"enabled", false}});
  ASSERT_TRUE(off && off->outcome);
  EXPECT_EQ(off->outcome->dump(), R"({"enabled":false,"supported":true})");
}

// On a handle that manages no state, commands that need one fail with `state not managed` even
// with empty args. This shows the state lookup comes before the first missing-key error.
TEST_F(DispatcherTest, StateIsFetchedBeforeTheFirstArgument) {
  auto bare = AppHandle::detached();
  struct Case {
    std::string command;
    std::string type;
  };
  for (const auto& c :
       std::vector<Case>{{"desktop_sleep_prevention_set_enabled", "SleepPreventionState"},
                         {"local_terminal_create", "LocalTerminalState"},
                         {"runner_start", "RunnerState"}}) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, Json::object(), &bare);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->outcome.error(), "state not managed for the type " + c.type);
  }
  // `runner_is_available` needs no state, so it still answers on the bare handle.
  EXPECT_EQ(call("runner_is_available", Json::object(), &bare)->outcome, Json(true));
}

TEST_F(DispatcherTest, OpenerFailureIsReportedWithItsText) {
  // A separate dispatcher whose opener always fails; the fixture's `opened` list is not involved.
  CommandDispatcher failing{rt, [](const std::string&) -> std::expected<void, std::string> {
                              return std::unexpected("No such file or directory (os error 2)");
                            }};
  Invoke invoke{"desktop_open_url", Json{{"url", "https://x"}}, "main",
                morva_shell::Responder([&](Outcome o) {
                  // The opener's text is passed through after the `Failed to open URL: ` prefix.
                  EXPECT_EQ(o.error(),
                            "Failed to open URL: No such file or directory (os error 2)");
                })};
  EXPECT_TRUE(failing(app, invoke));
}

}  // namespace
}  // namespace morva_desktop::app
