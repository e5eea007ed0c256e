// The hosted runner at work for the user in the real window: the chat's
// agent drives it, sign-out stops it, and it comes back after the service
// has been away.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include "client_session.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string ada = "ada@example.com";

class AgentTest : public ::testing::Test {
 protected:
  Session s{"1920x1080x24"};
  ClientSession c{s};

  void SetUp() override {
    SKIP_WITHOUT_DISPLAY();
    if (std::string_view(MORVA_CLIENT_BUILT_SERVICE_URL).empty())
      GTEST_SKIP() << "the web client was built for its page's origin (MORVA_SERVICE_URL empty), "
                      "so no stand-in service can take the service's place";
  }

  void TearDown() override {
    if (!HasFailure()) return;
    s.save_png(s.capture(), s.dir() / "failure.png");
    std::cerr << "screen at the failure: " << (s.dir() / "failure.png").string()
              << " (kept with MORVA_E2E_KEEP=1)\n";
  }

  // Signs `email` in and waits until the service lists one runner of theirs
  // online: the one the client started in the host. Its id, or empty.
  std::string sign_in_until_online(const std::string& email,
                                   std::chrono::milliseconds timeout = 60s) {
    if (!c.sign_in(email)) return {};
    const auto token = c.user_token(email);
    Json list;
    eventually(
        [&] {
          list = c.runners(token);
          return list.size() == 1 && list[0]["online"] == true;
        },
        timeout);
    return list.size() == 1 && list[0]["online"] == true ? list[0]["id"].get<std::string>() : "";
  }

  // Sends one chat message the way a user does.
  void say(const std::string& text) {
    ASSERT_TRUE(c.click(role_named(ATSPI_ROLE_ENTRY, "Message"))) << c.dump();
    c.type(text);
    c.key("Return");
  }

  // The host's children that are not the web engine's processes.
  std::set<pid_t> host_programs() const {
    std::set<pid_t> out;
    for (pid_t kid : children_of(c.host_pid())) {
      const auto comm = read_file("/proc/" + std::to_string(kid) + "/comm");
      if (!comm.starts_with("WebKit") && !gone(kid)) out.insert(kid);
    }
    return out;
  }
};

TEST_F(AgentTest, ChatRunsCommandsListsFilesAndTakesScreenshotsOnTheHostedRunner) {
  const auto work = s.dir() / "work";
  fs::create_directories(work);
  std::ofstream(work / "chat-marker.txt") << "marked\n";
  ASSERT_FALSE(c.start_standin().empty());
  ASSERT_TRUE(c.start_host({"MORVA_RUNNER_WORK_DIR=" + work.string()})) << s.host_log();
  ASSERT_FALSE(sign_in_until_online(ada).empty()) << s.host_log() << c.dump();

  // A new chat takes the hosted runner as its sandbox.
  ASSERT_TRUE(c.click(role_named(ATSPI_ROLE_PUSH_BUTTON, "New chat"))) << c.dump();
  ASSERT_TRUE(c.wait_for(showing("Sandbox: runner:"))) << c.dump();

  // The answer holds the computed value, which the message itself does not.
  ASSERT_NO_FATAL_FAILURE(say("run echo chat-$((6*7))"));
  EXPECT_TRUE(c.wait_for(showing("chat-42"))) << c.dump();
  EXPECT_TRUE(c.wait_for(showing("Exit code 0"))) << c.dump();

  ASSERT_NO_FATAL_FAILURE(say("ls"));
  EXPECT_TRUE(c.wait_for(showing("chat-marker.txt"))) << c.dump();

  ASSERT_NO_FATAL_FAILURE(say("screenshot"));
  const std::regex named("Screenshot ([0-9]+) × ([0-9]+)");
  auto image = c.wait_for([&](const Accessible& a) {
    return a.role == ATSPI_ROLE_IMAGE && std::regex_match(a.name, named);
  });
  ASSERT_TRUE(image) << c.dump();
  std::smatch m;
  std::regex_match(image->name, m, named);
  const double width = std::stod(m[1]), height = std::stod(m[2]);
  // The screen's shape, as the image shows it: it was decoded and laid out.
  EXPECT_NEAR(width / height, 1920.0 / 1080.0, 0.02) << image->name;
  ASSERT_GT(image->height, 0);
  EXPECT_NEAR(static_cast<double>(image->width) / image->height, width / height, 0.05)
      << image->width << " x " << image->height;
  // What it shows is the desktop, window and all: more than one colour.
  const auto shot = s.capture();
  std::set<std::uint32_t> colours;
  for (int y = image->y; y < image->y + image->height && y < shot.height; y += 4)
    for (int x = image->x; x < image->x + image->width && x < shot.width; x += 4)
      colours.insert(shot.pixels[static_cast<std::size_t>(y) * shot.width + x]);
  EXPECT_GT(colours.size(), 8u);
}

TEST_F(AgentTest, SignOutStopsTheHostedRunnerAndClosesTheTerminals) {
  ASSERT_FALSE(c.start_standin().empty());
  ASSERT_TRUE(c.start_host({"MORVA_LOG=morva_shell=info,morva_desktop::runner=info"}))
      << s.host_log();
  const auto first = sign_in_until_online(ada);
  ASSERT_FALSE(first.empty()) << s.host_log() << c.dump();

  const auto before = host_programs();
  ASSERT_TRUE(c.click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Terminals"))) << c.dump();
  ASSERT_TRUE(c.click(role_named(ATSPI_ROLE_PUSH_BUTTON, "New terminal"))) << c.dump();
  ASSERT_TRUE(c.wait_for([](const Accessible& a) { return a.name == "Terminal input"; }))
      << c.dump();
  std::set<pid_t> shells;
  ASSERT_TRUE(eventually(
      [&] {
        shells.clear();
        for (pid_t p : host_programs())
          if (!before.contains(p)) shells.insert(p);
        return !shells.empty();
      },
      30s));

  ASSERT_TRUE(c.click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Sign out"))) << c.dump();
  ASSERT_TRUE(c.wait_for(role_named(ATSPI_ROLE_PUSH_BUTTON, "Sign in"))) << c.dump();
  EXPECT_TRUE(s.wait_for_log("Runner stopped", 20s)) << s.host_log();
  EXPECT_TRUE(eventually(
      [&] {
        for (pid_t p : shells)
          if (!gone(p)) return false;
        return true;
      },
      15s))
      << "a terminal of the signed-out user is still running";
  const auto ada_token = c.user_token(ada);
  EXPECT_TRUE(eventually([&] { return c.runners(ada_token)[0]["online"] == false; }, 15s));

  // The next user's sign-in finds no runner running (`runner_status` says
  // "Disconnected"), so it brings one up of their own; the first user's
  // stays offline and their terminals are not offered again.
  ASSERT_FALSE(sign_in_until_online("bob@example.com", 30s).empty()) << s.host_log() << c.dump();
  EXPECT_EQ(c.runners(ada_token)[0]["online"], false);
  ASSERT_TRUE(c.click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Terminals"))) << c.dump();
  ASSERT_TRUE(c.wait_for(role_named(ATSPI_ROLE_PUSH_BUTTON, "New terminal"))) << c.dump();
  EXPECT_FALSE(c.wait_for([](const Accessible& a) { return a.name == "Terminal input"; }, 3s))
      << c.dump();
}

TEST_F(AgentTest, RunnerPanelShowsReconnectingWhileTheServiceIsAwayThenOnline) {
  const auto state = s.dir() / "standin-state.json";
  const auto service = c.start_standin(0, state);
  ASSERT_FALSE(service.empty());
  const int port = std::stoi(service.substr(service.rfind(':') + 1));
  ASSERT_TRUE(c.start_host()) << s.host_log();
  ASSERT_FALSE(sign_in_until_online(ada).empty()) << s.host_log() << c.dump();
  ASSERT_TRUE(c.click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Runner"))) << c.dump();
  ASSERT_TRUE(c.wait_for(showing("Runner: online"))) << c.dump();
  // Banners are dismissed with their "×"; count those already there.
  const auto banner = role_named(ATSPI_ROLE_PUSH_BUTTON, "×");
  const int banners = c.count(banner);

  c.kill_standin();
  EXPECT_TRUE(c.wait_for(showing("reconnecting"), 20s)) << c.dump();
  // Long enough for the list's refresh (every 10 s) to fail more than once.
  std::this_thread::sleep_for(21s);
  EXPECT_LE(c.count(banner), banners + 1) << c.dump();

  ASSERT_EQ(c.start_standin(port, state), service);
  EXPECT_TRUE(c.wait_for(showing("Runner: online"), 45s)) << c.dump() << s.host_log();
  EXPECT_LE(c.count(banner), banners + 1) << c.dump();
  // The user's session outlived the service's restart.
  EXPECT_FALSE(c.find(role_named(ATSPI_ROLE_PUSH_BUTTON, "Sign in"))) << c.dump();
}

}  // namespace
}  // namespace e2e
