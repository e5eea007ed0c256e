// Local terminals and the hosted runner, driven through the dispatcher the
// way the page drives them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fake_platform.hpp>
#include <future>
#include <morva_runner/util/base64.hpp>
#include <mutex>
#include <thread>

#include "app/dispatcher.hpp"
#include "local_terminal/local_terminal_state.hpp"
#include "runner/runner_state.hpp"
#include "sleep_prevention/sleep_prevention.hpp"
#include "test_support.hpp"

namespace morva_desktop {
namespace {

using morva_shell::AppHandle;
using morva_shell::Invoke;
using morva_shell::Outcome;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Page events as the forwarder emits them.
class Recorder {
 public:
  // Copies the event name into an owned string, because the view is only valid for the call; the
  // forwarder task calls this from a runtime thread while the test thread reads, hence the lock.
  void add(std::string_view event, const Json& payload) {
    std::lock_guard l(m_);
    events_.push_back({std::string(event), payload});
  }
  // Returns a copy taken under the lock, so callers can iterate while the forwarder keeps
  // appending.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard l(m_);
    return events_;
  }
  // Polls a fresh snapshot every 10 ms for a local-terminal-exit whose session_id matches; returns
  // false once the timeout passes without one.
  bool wait_for_exit(const std::string& session, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& [e, p] : events())
        if (e == "local-terminal-exit" && p["session_id"] == session) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  // Guards events_, which the forwarder thread writes and the test thread reads.
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> events_;
};

class HostingTest : public ::testing::Test {
 protected:
  // HOME is set before any state is built, so the runner and terminal state only ever see the
  // temporary folder.
  HostingTest() {
    // The runner's configuration file and variables must not leak in.
    setenv("HOME", home.path().c_str(), 1);
    for (const char* v : {"MORVA_RUNNER_TOKEN", "MORVA_RUNNER_URL", "MORVA_RUNNER_WORK_DIR",
                          "MORVA_RUNNER_KEEP_AWAKE"})
      unsetenv(v);
    app.manage(runners);
    app.manage(std::make_shared<sleep_prevention::SleepPreventionState>());
    // Terminal state is created under the temporary home, and must exist before the forwarder
    // below, which subscribes to its manager.
    terminals = local_terminal::LocalTerminalState::create_in(home.path());
    app.manage(terminals);
    // From here on, every page event the terminals emit lands in the recorder, on a runtime
    // thread.
    rt->spawn(local_terminal::forward_events_to(
        [this](std::string_view e, const Json& p) { recorder.add(e, p); }, terminals->manager()));
  }

  // Terminal readers and runner tasks run on this fixture's runtime and
  // would outlive it: close every session and stop the runner, and see them
  // end before it goes.
  ~HostingTest() override {
    // Close results are ignored because a session may already be closed, as local_pty_1 is in the
    // numbering test ("not found"); its exit event was recorded then, so the wait still succeeds.
    for (const auto& session : sessions) {
      (void)call("local_terminal_close", {{"sessionId", session}});
      EXPECT_TRUE(recorder.wait_for_exit(session, 10s)) << session << " did not end";
    }
    (void)call("runner_stop");
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (!runners->all_ended() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(runners->all_ended()) << "a runner did not end";
  }

  // Turns the dispatcher's callback answer into a blocking call; the promise is shared with the
  // responder so a late answer after the 20 s bound still has a live promise to fill.
  Outcome call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    Invoke invoke{name, std::move(args), "main", morva_shell::Responder([promise](Outcome o) {
                    promise->set_value(std::move(o));
                  })};
    auto future = promise->get_future();
    // Records a failure if the dispatcher does not accept the invocation.
    EXPECT_TRUE(dispatch(app, invoke)) << name;
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << name << " never answered";
      // A command that never answers yields an error outcome instead of hanging the test.
      return std::unexpected(std::string("no answer"));
    }
    auto outcome = future.get();
    // Each successful create's id, e.g. "local_pty_1", is kept for the destructor's clean-up.
    if (name == "local_terminal_create" && outcome) sessions.push_back(outcome->get<std::string>());
    return outcome;
  }

  // Polls runner_status until `pred` holds for its JSON text.
  std::string status_until(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds timeout = 15s) {
    // Returns the last text seen even when `pred` never held, so the caller's EXPECT shows the
    // final status; a failed call keeps the previous text, which starts empty.
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
      auto s = call("runner_status");
      if (s) last = s->dump();
      if (pred(last)) return last;
      std::this_thread::sleep_for(20ms);
    }
    return last;
  }

  // First, so it outlives the runtime whose forwarder task writes to it.
  Recorder recorder;
  morva_test::TempDir home;
  // Members are built in declaration order: runners (below) needs rt and computer, which come
  // before it.
  AppHandle app = AppHandle::detached();
  std::shared_ptr<morva_runner::runtime::Runtime> rt =
      std::make_shared<morva_runner::runtime::Runtime>(4);
  // The fake machine the runner probes; tests change its state under its lock.
  std::shared_ptr<morva_runner::platform::fake::FakePlatform> computer =
      std::make_shared<morva_runner::platform::fake::FakePlatform>();
  std::shared_ptr<local_terminal::LocalTerminalState> terminals;
  std::shared_ptr<runner::RunnerState> runners = runner::RunnerState::create(rt, computer);
  std::vector<std::string> sessions;  // every one created, for the clean-up
  // The lambda passed here returns success for every string it is given.
  app::CommandDispatcher dispatch{
      rt, [](const std::string&) -> std::expected<void, std::string> { return {}; }};
};

// No command by default; an 80x24 terminal.
Json create_args(Json command = nullptr, Json args = Json::array()) {
  return Json{{"command", command}, {"args", args}, {"cols", 80}, {"rows", 24}};
}

TEST_F(HostingTest, SessionNumbersAreConsumedByAcceptedCallsOnly) {
  auto first = call("local_terminal_create", create_args("cat"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "local_pty_1");

  // Refused before the body runs: no number taken.
  Json bad = create_args("cat");
  // Out-of-range columns fail validation before the create body runs, so no session number is
  // used.
  bad["cols"] = 70000;
  EXPECT_FALSE(call("local_terminal_create", bad));

  // Accepted but failing: its number is gone.
  auto failed = call("local_terminal_create", create_args("/no/such/program"));
  ASSERT_FALSE(failed);
  auto third = call("local_terminal_create", create_args("cat"));
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, "local_pty_3");

  struct Case {
    std::string id;
    bool exists;
  } cases[] = {{"local_pty_1", true},  {"local_pty_3", true},  {"local_pty_2", false},
               {"local_pty_0", false}, {"LOCAL_PTY_1", false}, {"runner_pty_1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = call("local_terminal_exists", {{"sessionId", c.id}});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.exists);
  }
  ASSERT_TRUE(call("local_terminal_close", {{"sessionId", "local_pty_1"}}));
  EXPECT_EQ(*call("local_terminal_exists", {{"sessionId", "local_pty_1"}}), false);
  // A second close of the same id fails with the not-found error.
  auto unknown = call("local_terminal_close", {{"sessionId", "local_pty_1"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "session local_pty_1 not found");
  EXPECT_TRUE(
      call("local_terminal_resize", {{"sessionId", "local_pty_3"}, {"cols", 100}, {"rows", 30}}));
}

TEST_F(HostingTest, OutputReachesThePageThenOneExit) {
  // The shell reads one line of input, echoes it prefixed with "got:", then exits with 0.
  auto id = call("local_terminal_create",
                 create_args("sh", {"-c", "read line; printf 'got:%s' \"$line\""}));
  ASSERT_TRUE(id) << id.error();
  const std::string session = *id;
  ASSERT_TRUE(call("local_terminal_input",
                   {{"sessionId", session}, {"data", morva_runner::util::base64_encode("hi\n")}}));
  ASSERT_TRUE(recorder.wait_for_exit(session, 10s));
  std::string output;
  int exits = 0;
  bool output_after_exit = false;
  for (const auto& [event, payload] : recorder.events()) {
    // Events of other sessions are skipped.
    if (payload["session_id"] != session) continue;
    if (event == "local-terminal-output") {
      // Sticky: once any exit has been seen, a later output sets this and the test fails.
      output_after_exit = output_after_exit || exits > 0;
      // Keys in declared order: session_id, data.
      EXPECT_EQ(payload.begin().key(), "session_id");
      output += morva_runner::util::base64_decode(payload["data"].get<std::string>()).value();
    } else if (event == "local-terminal-exit") {
      ++exits;
      // Comparing dumps checks the exact keys, their order and values, not only equality of
      // fields.
      EXPECT_EQ(payload.dump(), Json({{"session_id", session}, {"exit_code", 0}}).dump());
    }
  }
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(output_after_exit);
  EXPECT_NE(output.find("got:hi"), std::string::npos) << output;
}

TEST_F(HostingTest, RunnerStartsConnectsStopsAndRestarts) {
  // Status is a JSON value; the disconnected state dumps as a quoted string.
  EXPECT_EQ(call("runner_status")->dump(), "\"Disconnected\"");
  EXPECT_EQ(call("runner_stop").error(), "Runner is not running");

  morva_test::Peer peer;
  Json start{{"token", "secret-token"}, {"url", peer.url()}, {"workDir", home.path()}};
  auto started = call("runner_start", start);
  ASSERT_TRUE(started) << started.error();
  // A successful start answers with null.
  EXPECT_TRUE(started->is_null());
  EXPECT_EQ(call("runner_start", start).error(), "Runner is already running");

  const auto connected =
      status_until([](const std::string& s) { return s.find("Connected") != std::string::npos; });
  EXPECT_EQ(connected, R"({"Connected":{"runner_id":"r1"}})");
  // The runner's first info message carries the work dir given at start.
  auto info = peer.next_message("info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["payload"]["work_dir"], home.path());

  // The status push reaches the service with sorted keys, from a probe of
  // its own: here the input backend fails between the page's and that one.
  {
    // The lock is held only inside this block, so it is released before the status call below
    // probes the fake.
    auto lock = computer->lock();
    computer->state().displays = {{.id = 1, .width = 1280, .height = 800, .is_primary = true}};
    computer->state().failures["create_input"] = {"input gone", 1};
  }
  auto status = call("desktop_computer_use_status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["supported"], true) << status->dump();
  std::vector<std::string> keys;
  // ordered_json keeps the reply's keys in the order the host wrote them.
  for (auto it = status->begin(); it != status->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"supported", "platform", "screen_capture_permission",
                                            "accessibility_permission", "reason"}));
  auto update = peer.next_message("computer_status_update");
  ASSERT_TRUE(update);
  // Reparsing into the sorting json type and dumping again gives the same text only if the pushed
  // keys were already sorted.
  EXPECT_EQ((*update)["payload"].dump(), nlohmann::json::parse((*update)["payload"].dump()).dump());
  // The push comes from its own probe, which hits the injected input failure, so it reports
  // unsupported even though the page's answer said supported.
  EXPECT_EQ((*update)["payload"]["supported"], false);
  EXPECT_EQ((*update)["payload"]["reason"],
            "failed to initialize desktop input backend: input gone");

  ASSERT_TRUE(call("runner_stop"));
  EXPECT_EQ(call("runner_status")->dump(), "\"Disconnected\"");
  EXPECT_EQ(call("runner_stop").error(), "Runner is not running");

  // A start right after a stop holds, whatever the old task does when it ends.
  ASSERT_TRUE(call("runner_start", start));
  EXPECT_EQ(
      status_until([](const std::string& s) { return s.find("Connected") != std::string::npos; }),
      R"({"Connected":{"runner_id":"r1"}})");
  // Gives the previous stopped task time to end; status must not then fall back to Disconnected.
  std::this_thread::sleep_for(300ms);
  EXPECT_NE(call("runner_status")->dump(), "\"Disconnected\"");
  ASSERT_TRUE(call("runner_stop"));
}

TEST_F(HostingTest, ReplacedRunnerLeavesTheSlot) {
  morva_test::Peer peer;
  ASSERT_TRUE(
      call("runner_start", {{"token", "t"}, {"url", peer.url()}, {"workDir", home.path()}}));
  status_until([](const std::string& s) { return s.find("Connected") != std::string::npos; });
  ASSERT_TRUE(peer.next_message("info"));
  // After the peer closes with this code, status must return to Disconnected and a new start must
  // succeed.
  peer.command({{"op", "close"}, {"code", 4002}});
  EXPECT_EQ(status_until([](const std::string& s) { return s == "\"Disconnected\""; }),
            "\"Disconnected\"");
  // The slot is free again.
  ASSERT_TRUE(
      call("runner_start", {{"token", "t"}, {"url", peer.url()}, {"workDir", home.path()}}));
  ASSERT_TRUE(call("runner_stop"));
}

TEST_F(HostingTest, UnreachableServerShowsErrorWhileTheSlotStaysFull) {
  // A port nobody listens on: bind one and close it.
  int port;
  {
    morva_test::Peer gone;
    port = gone.port();
  }
  // The port of the Peer just destroyed, so the connection is refused.
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/morva/ws/v1/runner";
  ASSERT_TRUE(call("runner_start", {{"token", "t"}, {"url", url}, {"workDir", nullptr}}));
  const auto err =
      status_until([](const std::string& s) { return s.find("Error") != std::string::npos; });
  EXPECT_TRUE(err.starts_with(R"({"Error":{"message":)")) << err;
  // The error message must not contain the token query parameter.
  EXPECT_EQ(err.find("token="), std::string::npos) << "the token never shows";
  EXPECT_EQ(call("runner_start", {{"token", "t"}, {"url", url}}).error(),
            "Runner is already running");
  // While nothing drains the queue, status pushes are dropped, never waited on.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(call("desktop_computer_use_status"));
  ASSERT_TRUE(call("runner_stop"));
}

TEST_F(HostingTest, ConfigurationErrorsPassThrough) {
  // An empty token is refused with the configuration error passed through unchanged, and nothing
  // is started.
  auto r = call("runner_start", {{"token", ""}, {"url", "ws://127.0.0.1:1/x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "runner token is required (--token, MORVA_RUNNER_TOKEN, or config file)");
  EXPECT_EQ(call("runner_status")->dump(), "\"Disconnected\"");
}

}  // namespace
}  // namespace morva_desktop
