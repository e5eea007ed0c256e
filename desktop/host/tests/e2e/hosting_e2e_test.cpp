// Local terminals and the hosted runner driven by the page in the real
// window: commands through the bridge, events back to the page's listeners,
// and a runner that reaches a loopback WebSocket server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "session.hpp"
#include "test_support.hpp"

namespace e2e {
namespace {

using Json = nlohmann::json;

std::string percent_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The test host with `params` as the page's query; its log is host.log. The
// runner's stop is logged, so the test can see its task end.
Child start_page(Session& s, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string query;
  for (const auto& [key, value] : params)
    query += (query.empty() ? "" : "&") + key + "=" + percent_encode(value);
  return s.start({"env", "MORVA_E2E_PAGE_QUERY=" + query,
                  "MORVA_LOG=morva_shell=info,morva_desktop::runner=info", MORVA_E2E_HOST_BINARY},
                 "host.log");
}

// The page's report `name` ("1|e2e:<name>:<json>" of the fake opener), or null.
Json report(const Session& s, const std::string& name) {
  const std::string prefix = "1|e2e:" + name + ":";
  for (const auto& line : s.opened())
    if (line.starts_with(prefix)) return Json::parse(line.substr(prefix.size()), nullptr, false);
  return nullptr;
}

Json ok(Json value) {
  return {{"ok", true}, {"value", std::move(value)}};
}

Json failed(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

TEST(HostingEndToEnd, PageTypesIntoLocalTerminalsAndGetsTheOutputAndOneExit) {
  SKIP_WITHOUT_DISPLAY();
  Session s;
  auto host = start_page(s, {{"mode", "terminals"}});
  ASSERT_TRUE(s.wait_for_opened("1|e2e:done", 150s)) << s.host_log();

  struct Case {
    std::string report;
    std::string session;
  };
  // The user's shell when no command is given, then /bin/sh by name.
  const std::vector<Case> cases = {{"terminal_default", "local_pty_1"},
                                   {"terminal_sh", "local_pty_2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    auto got = report(s, c.report);
    ASSERT_TRUE(got.is_object()) << s.host_log();
    EXPECT_EQ(got["sessionId"], c.session) << got.dump();
    EXPECT_EQ(got["typed"], ok(nullptr));
    EXPECT_EQ(got["hi"], true) << "output seen: " << got["output"].dump();
    EXPECT_EQ(got["open"], ok(true));
    EXPECT_EQ(got["closed"], ok(nullptr));
    EXPECT_EQ(got["gone"], ok(false));
    // Closing hangs the shell up: one exit, a signal's code, nothing after.
    EXPECT_EQ(got["exits"], Json::array({{{"session_id", c.session}, {"exit_code", 1}}}));
    EXPECT_EQ(got["late"], false);
    // The shell has the environment the host was started with.
    const auto env = environment_in(s.dir() / "home" / (c.report + ".env"));
    EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=" + s.display()), env.end());
    EXPECT_EQ(set_by_the_host(env), std::vector<std::string>{});
  }
  EXPECT_EQ(s.close_window("Morva", host), 0) << s.host_log();
}

TEST(HostingEndToEnd, PageStartsARunnerThatConnectsToTheServerAndStopsIt) {
  SKIP_WITHOUT_DISPLAY();
  // A greeting of this test's own, so the page's status can only come from it.
  morva_test::Peer peer(
      {.greeting =
           Json{{"op", "send"}, {"text", R"({"type":"connected","runner_id":"e2e-runner"})"}}});
  Session s;
  const std::string work_dir = (s.dir() / "home").string();
  auto host = start_page(
      s, {{"mode", "runner"}, {"token", "e2e token&"}, {"url", peer.url()}, {"workDir", work_dir}});
  ASSERT_TRUE(s.wait_for_opened("1|e2e:runner_connected", 150s)) << s.host_log();

  auto connected = report(s, "runner_connected");
  EXPECT_EQ(connected["before"], ok("Disconnected"));
  EXPECT_EQ(connected["start"], ok(nullptr));
  EXPECT_EQ(connected["connected"], Json({{"Connected", {{"runner_id", "e2e-runner"}}}}))
      << "statuses seen: " << connected["seen"].dump() << "\n"
      << s.host_log();

  // The server saw the token and the machine's announcement.
  auto opened = peer.wait_for([](const Json& e) { return e["event"] == "connected"; }, 30s);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["path"], "/morva/ws/v1/runner?token=e2e+token%26");
  auto info = peer.next_message("info", 30s);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["payload"]["work_dir"], work_dir);

  ASSERT_TRUE(s.wait_for_opened("1|e2e:done", 60s)) << s.host_log();
  auto stopped = report(s, "runner_stopped");
  EXPECT_EQ(stopped["again"], failed("Runner is already running"));
  EXPECT_EQ(stopped["stop"], ok(nullptr));
  EXPECT_EQ(stopped["after"], ok("Disconnected"));
  EXPECT_EQ(stopped["stopAgain"], failed("Runner is not running"));

  // The stop ends the connection and the runner's task.
  EXPECT_TRUE(peer.wait_for([](const Json& e) { return e["event"] == "closed"; }, 30s));
  EXPECT_TRUE(s.wait_for_log("Runner stopped", 30s)) << s.host_log();
  EXPECT_EQ(s.close_window("Morva", host), 0) << s.host_log();
}

}  // namespace
}  // namespace e2e
