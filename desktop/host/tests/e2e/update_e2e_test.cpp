// The self-updater end to end: a test build of 1.9.94 finds a test build of
// 1.9.95 on a local HTTPS server (through the recording proxy), installs it
// with progress to its page, and its restart runs the new build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <morva_runner/util/base64.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "page_reader.hpp"
#include "session.hpp"
#include "update_world.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using morva_shell::testing::read_file;
using morva_shell::testing::World;
using morva_shell::testing::write_file;

// The page's report `name`: the first "1|e2e:<name>:<json>" line.
std::optional<Json> report_of(const Session& s, const std::string& name) {
  const std::string prefix = "1|e2e:" + name + ":";
  for (const auto& line : s.opened())
    if (line.starts_with(prefix)) return Json::parse(line.substr(prefix.size()), nullptr, false);
  return std::nullopt;
}

// The release of the new build as the update host publishes it; returns the
// manifest's address.
std::string publish_new_build(const World& w) {
  const fs::path artifact = w.root() / "morva-desktop-1.9.95";
  fs::copy_file(MORVA_UPDATE_NEW_BINARY, artifact, fs::copy_options::overwrite_existing);
  const std::string minisig = w.sign(
      artifact, w.trusted(), "timestamp:1700000000\tfile:morva-desktop\tversion:1.9.95", false);
  const Json manifest = {{"version", "1.9.95"},
                         {"notes", "The new build"},
                         {"pub_date", "2026-12-16T10:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", w.url("https", "/files/morva-desktop-1.9.95")},
                             {"signature", morva_runner::util::base64_encode(minisig)}}}}}};
  write_file(w.root() / "latest.json", manifest.dump());
  return w.url("https", "/files/latest.json");
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { World::tear_down(); }
};

TEST_F(UpdateEndToEnd, OldBuildInstallsTheNewOneWithProgressAndRestartsIntoIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: end-to-end tests need an X server";
  const World& w = World::get();
  ASSERT_FALSE(HasFatalFailure());
  Session s;
  const auto installed = s.dir() / "morva-host";
  fs::copy_file(MORVA_UPDATE_OLD_BINARY, installed);
  const std::string endpoint = publish_new_build(w);
  w.clear_proxy_log();

  // The proxy and the test CA as the world set them for this process.
  auto old_build = s.start({"env", std::string("HTTPS_PROXY=") + std::getenv("HTTPS_PROXY"),
                            std::string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE"),
                            "MORVA_E2E_UPDATE_ENDPOINT=" + endpoint,
                            "MORVA_E2E_UPDATE_PUBKEY=" + w.trusted().setting, installed.string()},
                           "host.log");
  ASSERT_TRUE(s.wait_for_opened("1|e2e:restarting", 120s))
      << s.host_log() << "last report: " << (s.opened().empty() ? "" : s.opened().back());
  auto kids = children_of(old_build.pid());
  // Each report is its own opener process; they may finish in any order.
  for (const char* name : {"version", "check", "installed", "events", "again"})
    EXPECT_TRUE(eventually([&] { return report_of(s, name).has_value(); }, 10s)) << name;

  EXPECT_EQ(report_of(s, "version"), Json("1.9.94"));
  EXPECT_EQ(report_of(s, "check"), (Json{{"version", "1.9.95"},
                                         {"currentVersion", "1.9.94"},
                                         {"date", "2026-12-16T10:00:00Z"},
                                         {"body", "The new build"},
                                         {"methods", {"function", "function", "function"}}}));
  EXPECT_EQ(report_of(s, "installed"), (Json{{"ok", true}, {"value", nullptr}}));
  const auto size = fs::file_size(MORVA_UPDATE_NEW_BINARY);
  auto events = report_of(s, "events");
  ASSERT_TRUE(events);
  EXPECT_EQ((*events)["names"], (Json{"Started", "Progress", "Finished"}));
  EXPECT_EQ((*events)["started"], size);
  EXPECT_EQ((*events)["progress"], size);
  EXPECT_GT((*events)["chunks"].get<int>(), 1);
  EXPECT_EQ(report_of(s, "again"),
            (Json{{"ok", false}, {"error", "install failed: no update has been downloaded"}}));
  EXPECT_TRUE(read_file(installed) == read_file(MORVA_UPDATE_NEW_BINARY));
  EXPECT_EQ(fs::status(installed).permissions(), fs::status(MORVA_UPDATE_OLD_BINARY).permissions());
  // No temporary file of the download is left beside it.
  for (const auto& e : fs::directory_iterator(s.dir())) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "morva-host" || name.find("morva-host") == std::string::npos) << name;
  }
  // Only the one configured update host was asked.
  const std::string connect = "CONNECT localhost:" + std::to_string(w.ports().https);
  auto asked = w.proxy_log();
  EXPECT_FALSE(asked.empty());
  for (const auto& line : asked) EXPECT_TRUE(line.starts_with(connect)) << line;

  // The old process ends after its clean-up; the new build loads its page.
  EXPECT_EQ(old_build.wait_exit(60s), 0) << s.host_log();
  ASSERT_TRUE(s.wait_for_opened("1|e2e:done", 90s)) << s.host_log();
  EXPECT_EQ(report_of(s, "done"), Json("1.9.95"));
  ASSERT_TRUE(eventually([&] { return s.find_window("Morva").has_value(); }, 30s));
  auto window = *s.find_window("Morva");
  const pid_t relaunched = std::stoi(s.run({"xdotool", "getwindowpid", std::to_string(window)}));
  EXPECT_NE(relaunched, old_build.pid());
  auto new_build = Child::adopt(relaunched);  // ended by the test whatever happens
  std::erase(kids, relaunched);
  for (pid_t kid : kids) EXPECT_TRUE(eventually([&] { return gone(kid); }, 10s)) << kid;
  s.request_close(window);
  EXPECT_TRUE(eventually([&] { return gone(relaunched); }, 30s)) << s.host_log();
}

// What a window of `pid` shows that satisfies `match`, once it does.
template <class M>
std::optional<Accessible> shown(pid_t pid, M match, std::chrono::milliseconds timeout) {
  std::optional<Accessible> found;
  eventually(
      [&] {
        for (const auto& a : read_application(pid))
          if (a.width > 0 && a.height > 0 && match(a)) return (found = a).has_value();
        return false;
      },
      timeout);
  return found;
}

std::string page_text(pid_t pid) {
  std::string out;
  for (const auto& a : read_application(pid)) out += a.name + " | " + a.text + "\n";
  return out;
}

// The same release, taken the way a user takes it: the web client's notice
// offers it and its action installs it; the window comes back as 1.9.95.
TEST_F(UpdateEndToEnd, TheClientsNoticeInstallsTheNewBuildAndTheWindowShowsIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: end-to-end tests need an X server";
  const World& w = World::get();
  ASSERT_FALSE(HasFatalFailure());
  Session s;
  auto wm = s.start({"openbox", "--sm-disable"}, "openbox.log");
  const auto installed = s.dir() / "morva-host";
  fs::copy_file(MORVA_UPDATE_OLD_BINARY, installed);
  const std::string endpoint = publish_new_build(w);

  // The web engine serves the page to the accessibility bus.
  std::vector<std::string> argv = {"env", "-u", "NO_AT_BRIDGE"};
  for (auto& e : bus_env()) argv.push_back(e);
  for (std::string e :
       {std::string("HTTPS_PROXY=") + std::getenv("HTTPS_PROXY"),
        std::string("SSL_CERT_FILE=") + std::getenv("SSL_CERT_FILE"),
        "MORVA_E2E_UPDATE_ENDPOINT=" + endpoint, "MORVA_E2E_UPDATE_PUBKEY=" + w.trusted().setting,
        std::string("MORVA_E2E_UPDATE_PAGE=client"), installed.string()})
    argv.push_back(e);
  auto old_build = s.start(argv, "host.log");
  const pid_t old_pid = old_build.pid();
  ASSERT_TRUE(shown(
      old_pid, [](const Accessible& a) { return a.text.contains("v1.9.94"); }, 90s))
      << page_text(old_pid) << s.host_log();
  auto action = shown(
      old_pid,
      [](const Accessible& a) {
        return a.role == ATSPI_ROLE_PUSH_BUTTON && a.name == "Download and install";
      },
      60s);
  ASSERT_TRUE(action) << page_text(old_pid) << s.host_log();
  EXPECT_TRUE(page_text(old_pid).contains("Morva 1.9.95 is available. The new build"))
      << page_text(old_pid);
  s.run({"xdotool", "mousemove", "--sync", std::to_string(action->centre_x()),
         std::to_string(action->centre_y()), "click", "1"});

  EXPECT_EQ(old_build.wait_exit(90s), 0) << s.host_log();
  EXPECT_TRUE(read_file(installed) == read_file(MORVA_UPDATE_NEW_BINARY));
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = s.managed_window("Morva")).has_value(); }, 60s))
      << s.host_log();
  const pid_t relaunched = std::stoi(s.run({"xdotool", "getwindowpid", std::to_string(*window)}));
  ASSERT_NE(relaunched, old_pid);
  auto new_build = Child::adopt(relaunched);  // ended by the test whatever happens
  EXPECT_TRUE(shown(
      relaunched, [](const Accessible& a) { return a.text.contains("v1.9.95"); }, 90s))
      << page_text(relaunched) << s.host_log();
  s.request_close(*window);
  EXPECT_TRUE(eventually([&] { return gone(relaunched); }, 30s)) << s.host_log();
}

}  // namespace
}  // namespace e2e
