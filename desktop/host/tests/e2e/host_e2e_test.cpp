// The desktop host end to end: its page, the bridge and its refusals, the
// window, the status-bar icon and the exit paths.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "session.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The page's reports: "1|e2e:<name>:<json>" lines of the fake opener.
std::map<std::string, Json> reports(const std::vector<std::string>& lines) {
  std::map<std::string, Json> out;
  for (const auto& line : lines) {
    if (!line.starts_with("1|e2e:")) continue;
    auto rest = line.substr(6);
    auto colon = rest.find(':');
    out[rest.substr(0, colon)] = Json::parse(rest.substr(colon + 1), nullptr, false);
  }
  return out;
}

// The test host with its page in `mode`; its log is host.log.
Child start_mode(Session& s, const std::string& mode) {
  return s.start({"env", "MORVA_E2E_PAGE_QUERY=mode=" + mode, MORVA_E2E_HOST_BINARY}, "host.log");
}

std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The live web process among the host's children, or -1.
pid_t web_process_of(pid_t host) {
  for (pid_t kid : children_of(host))
    if (comm_of(kid) == "WebKitWebProces" && !gone(kid)) return kid;
  return -1;
}

const Json keep_awake_on = {{"ok", true}, {"value", {{"enabled", true}, {"supported", true}}}};

TEST(HostEndToEnd, PageCallsHostCommandsAndForeignFramesAreRefused) {
  SKIP_WITHOUT_DISPLAY();
  Session s;
  auto host = s.start_host(MORVA_E2E_HOST_BINARY);
  ASSERT_TRUE(s.wait_for_opened("1|e2e:done", 90s))
      << s.host_log() << "last report: " << (s.opened().empty() ? "" : s.opened().back());
  auto got = reports(s.opened());

  struct Case {
    std::string name;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"available", {{"ok", true}, {"value", true}}},
      {"open", {{"ok", true}, {"value", nullptr}}},
      {"open_missing",
       {{"ok", false},
        {"error",
         "invalid args `url` for command `desktop_open_url`: command desktop_open_url missing "
         "required key url"}}},
      {"open_number",
       {{"ok", false},
        {"error",
         "invalid args `url` for command `desktop_open_url`: invalid type: integer `7`, expected a "
         "string"}}},
      {"open_bytes",
       {{"ok", false},
        {"error",
         "invalid args `url` for command `desktop_open_url`: command desktop_open_url expected a "
         "value for key url but the IPC call used a bytes payload"}}},
      {"unknown", {{"ok", false}, {"error", "Command Runner_is_available not found"}}},
      // No runner has been started.
      {"runner_status", {{"ok", true}, {"value", "Disconnected"}}},
      {"terminal_cols",
       {{"ok", false},
        {"error",
         "invalid args `cols` for command `local_terminal_create`: invalid value: integer `65536`, "
         "expected u16"}}},
      {"sleep_on", {{"ok", true}, {"value", {{"enabled", true}, {"supported", true}}}}},
      {"plugin_open", {{"ok", true}, {"value", nullptr}}},
      {"frame", {{"handler", false}, {"api", "blocked"}, {"event", "blocked"}}},
      {"open_nul",
       {{"ok", false}, {"error", "Failed to open URL: Invalid argument (os error 22)"}}},
      {"members",
       {"app", "core", "dpi", "event", "image", "menu", "mocks", "path", "process", "shell", "tray",
        "updater", "webview", "webviewWindow", "window"}},
      {"version", {{"ok", true}, {"value", "1.9.94"}}},
      {"name", {{"ok", true}, {"value", "Morva"}}},
      // A page listener registered through the grant gets the page's own emit.
      {"ping", {{"n", 1}}},
      {"emit_to", "main"},
      {"unlisten", 1},
      {"path_join", {{"ok", true}, {"value", "a/c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(got.contains(c.name));
    EXPECT_EQ(got[c.name], c.expected);
  }
  // Refused "plugin:" calls name the command and run nothing.
  for (std::string name : {"plugin_exit", "plugin_execute", "plugin_open_file"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got[name]["ok"], false);
  }
  EXPECT_NE(got["plugin_exit"]["error"].get<std::string>().find("plugin:process|exit"),
            std::string::npos);
  EXPECT_NE(got["plugin_open_file"]["error"].get<std::string>().find("does not match"),
            std::string::npos);
  EXPECT_NE(got["plugin_execute"]["error"].get<std::string>().find("plugin:shell|execute"),
            std::string::npos);
  // The unreadable call is still answered, by its id.
  ASSERT_TRUE(got.contains("surrogate"));
  EXPECT_EQ(got["surrogate"]["ok"], false);
  EXPECT_TRUE(
      got["surrogate"]["error"].get<std::string>().starts_with("the call's message cannot be read"))
      << got["surrogate"];
  // Refused by the authority, naming the command; the updater's are let
  // through and answered by the updater, which has checked for nothing yet
  // (the page does not check: that would ask the real update host).
  ASSERT_TRUE(got.contains("plugins"));
  for (const auto& [command, answer] : got["plugins"].items()) {
    SCOPED_TRACE(command);
    EXPECT_EQ(answer["ok"], false);
    const auto text = answer["error"].get<std::string>();
    if (command.starts_with("updater|")) {
      EXPECT_TRUE(text.starts_with("download failed: no update has been checked") ||
                  text.starts_with("install failed: no update has been downloaded"))
          << text;
    } else {
      EXPECT_NE(text.find("plugin:" + command), std::string::npos) << text;
      EXPECT_NE(text.find("not allowed"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(got["plugins"].size(), 10u);

  // The opener got each address as its one and only argument.
  auto all = s.opened();
  std::set<std::string> opened(all.begin(), all.end());
  EXPECT_TRUE(opened.contains("1|https://example.com/a b?c=1"));
  EXPECT_TRUE(opened.contains("1|https://example.org/x"));
  EXPECT_TRUE(opened.contains("1|https://example.net/blank"));
  for (const auto& line : all) {
    EXPECT_EQ(line.find("LEAK"), std::string::npos) << line;
    EXPECT_EQ(line.find("/etc/passwd"), std::string::npos) << line;
    EXPECT_EQ(line.find("/etc/blank"), std::string::npos) << line;
  }

  // Host-to-page events reach the page's listeners: the window's resize.
  auto window = s.find_window("Morva");
  ASSERT_TRUE(window);
  // The default window icon is the window's: 32 x 32 pixels.
  const auto icon = s.run({"xprop", "-id", std::to_string(*window), "_NET_WM_ICON"});
  EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);
  s.run({"xdotool", "windowsize", std::to_string(*window), "1000", "700"});
  ASSERT_TRUE(s.wait_for_opened("1|e2e:resized:", 30s));
  EXPECT_TRUE(s.wait_for_opened(R"(1|e2e:resized:{"width":1000,"height":700})", 30s));

  // Closing the last window ends the host like "Quit": status 0, and the
  // keep-awake child the page started is stopped on the way out.
  auto kids = children_of(host.pid());
  s.request_close(*window);
  EXPECT_EQ(host.wait_exit(30s), 0) << s.host_log();
  for (pid_t kid : kids) EXPECT_TRUE(eventually([&] { return gone(kid); }, 5s)) << kid;
}

std::string command_of(pid_t pid) {
  std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

// Local storage outlives the process, and a restart asked for by the page
// starts, after the exit clean-up, the program now installed under the
// path the host was started from: an update replaces it by rename.
TEST(HostEndToEnd, StorageSurvivesAnExitAndARestartRunsTheReplacedProgram) {
  SKIP_WITHOUT_DISPLAY();
  Session s;
  const auto installed = s.dir() / "morva-host";
  // A second name for the program (a copy when no link can be made).
  std::error_code linked;
  fs::create_hard_link(MORVA_E2E_HOST_BINARY, installed, linked);
  if (linked) fs::copy_file(MORVA_E2E_HOST_BINARY, installed);
  {
    auto first = s.start_host(installed.string());
    // The page stores its count just before this report: quitting at once
    // must not lose it.
    ASSERT_TRUE(s.wait_for_opened("1|e2e:runs:0", 90s)) << s.host_log();
    ASSERT_EQ(s.close_window("Morva", first), 0);
  }
  auto second = s.start_host(installed.string());
  ASSERT_TRUE(s.wait_for_opened("1|e2e:runs:1", 90s)) << s.host_log();
  // The update: a new program renamed over the running one's file.
  const auto staged = s.dir() / "morva-host.new";
  const auto marker = s.dir() / "replaced.txt";
  std::ofstream(staged) << "#!/bin/sh\necho replaced >> '" << marker.string() << "'\nexec '"
                        << MORVA_E2E_HOST_BINARY << "' \"$@\"\n";
  fs::permissions(staged, fs::perms::owner_all);
  fs::rename(staged, installed);

  ASSERT_TRUE(s.wait_for_opened("1|e2e:restarting", 90s)) << s.host_log();
  auto kids = children_of(second.pid());
  // The old process ends after its clean-up; the new one loads the page a third time.
  EXPECT_EQ(second.wait_exit(60s), 0) << s.host_log();
  ASSERT_TRUE(s.wait_for_opened("1|e2e:runs:2", 90s)) << s.host_log();
  EXPECT_TRUE(fs::exists(marker));

  ASSERT_TRUE(eventually([&] { return s.find_window("Morva").has_value(); }, 30s));
  auto window = *s.find_window("Morva");
  const pid_t relaunched = std::stoi(s.run({"xdotool", "getwindowpid", std::to_string(window)}));
  EXPECT_NE(relaunched, second.pid());
  std::erase(kids, relaunched);  // the old process may have started it already
  for (pid_t kid : kids)
    EXPECT_TRUE(eventually([&] { return gone(kid); }, 10s)) << kid << " " << command_of(kid);
  // A new process: none of the old one's children became its own.
  auto inherited = children_of(relaunched);
  for (pid_t kid : kids)
    EXPECT_EQ(std::count(inherited.begin(), inherited.end(), kid), 0)
        << kid << " " << command_of(kid);
  s.request_close(window);
  EXPECT_TRUE(eventually([&] { return gone(relaunched); }, 30s)) << s.host_log();
}

// Interrupt, terminate and hang-up end the host through its exit path:
// status 0 with the keep-awake program stopped. A SIGKILL skips that path;
// the program and the `sleep` it holds still go down with the host.
TEST(HostEndToEnd, SignalsEndTheHostAndItsKeepAwakeProgram) {
  SKIP_WITHOUT_DISPLAY();
  Session s;
  const std::pair<const char*, int> cases[] = {
      {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGKILL", SIGKILL}};
  for (const auto& [name, sig] : cases) {
    SCOPED_TRACE(name);
    fs::remove(s.dir() / "opened.txt");
    fs::remove(s.dir() / "keep-awake.pids");
    auto host = start_mode(s, "keep_awake");
    ASSERT_TRUE(s.wait_for_opened("1|e2e:keep_awake:", 90s)) << s.host_log();
    EXPECT_EQ(reports(s.opened())["keep_awake"], keep_awake_on);
    ASSERT_TRUE(eventually([&] { return s.keep_awake_pids().size() == 2; }, 10s));
    const auto pids = s.keep_awake_pids();
    const auto kids = children_of(host.pid());

    ASSERT_EQ(::kill(host.pid(), sig), 0);
    EXPECT_EQ(host.wait_exit(30s), sig == SIGKILL ? -1 : 0) << s.host_log();
    for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); }, 10s)) << pid;
    for (pid_t kid : kids)
      EXPECT_TRUE(eventually([&] { return gone(kid); }, 10s)) << kid << " " << comm_of(kid);
  }
}

// The opener and the keep-awake program get standard input, output and
// error and no other descriptor of the host, and the host's starting
// environment.
TEST(HostEndToEnd, ChildrenOfTheHostGetOnlyTheStandardStreams) {
  SKIP_WITHOUT_DISPLAY();
  Session s;
  auto host = start_mode(s, "keep_awake");
  ASSERT_TRUE(s.wait_for_opened("1|e2e:keep_awake:", 90s)) << s.host_log();
  ASSERT_TRUE(eventually([&] { return s.keep_awake_pids().size() == 2; }, 10s));
  EXPECT_EQ(s.close_window("Morva", host), 0) << s.host_log();

  std::set<std::string> programs;
  for (const auto& [name, fds] : s.child_fds()) {
    SCOPED_TRACE(name);
    programs.insert(name.substr(0, name.find('.')));
    EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  }
  EXPECT_EQ(programs, (std::set<std::string>{"systemd-inhibit", "xdg-open"}));

  // What the host set for itself stays its own: they get the environment
  // the host was started with.
  programs.clear();
  for (const auto& [name, entries] : s.child_environments()) {
    SCOPED_TRACE(name);
    programs.insert(name.substr(0, name.find('.')));
    EXPECT_EQ(set_by_the_host(entries), std::vector<std::string>{});
    EXPECT_NE(std::find(entries.begin(), entries.end(), "DISPLAY=" + s.display()), entries.end());
  }
  EXPECT_EQ(programs, (std::set<std::string>{"systemd-inhibit", "xdg-open"}));
}

// A dead web process is logged and the page loaded again, three times a
// minute at most; the fourth time the window shows a message instead.
TEST(HostEndToEnd, PageLoadsAgainAfterItsWebProcessDies) {
  SKIP_WITHOUT_DISPLAY();
  Session s;
  auto host = start_mode(s, "loads");
  const auto loads = [&] {
    std::size_t n = 0;
    for (const auto& line : s.opened()) n += line.starts_with("1|e2e:loaded:");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return loads() == 1; }, 90s)) << s.host_log();
  for (std::size_t crash = 1; crash <= 4; ++crash) {
    SCOPED_TRACE(crash);
    pid_t web = -1;
    ASSERT_TRUE(eventually([&] { return (web = web_process_of(host.pid())) > 0; }, 30s));
    ASSERT_EQ(::kill(web, SIGKILL), 0);
    if (crash <= 3) {
      ASSERT_TRUE(eventually([&] { return loads() == crash + 1; }, 60s)) << s.host_log();
    }
  }
  ASSERT_TRUE(s.wait_for_log("not loading the page again", 30s)) << s.host_log();
  EXPECT_TRUE(s.wait_for_log("page loaded: about:blank", 30s)) << s.host_log();
  EXPECT_EQ(loads(), 4u);
  const auto log = s.host_log();
  std::size_t reloads = 0;
  for (auto at = log.find("crashed; loading the page again"); at != std::string::npos;
       at = log.find("crashed; loading the page again", at + 1))
    ++reloads;
  EXPECT_EQ(reloads, 3u) << log;
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  EXPECT_TRUE(host.running());
  EXPECT_EQ(s.close_window("Morva", host), 0) << s.host_log();
}

TEST(HostEndToEnd, WindowShowsTheWebClient) {
  SKIP_WITHOUT_DISPLAY();
  Session s;
  auto host = s.start_host(MORVA_HOST_BINARY);
  ASSERT_TRUE(s.wait_for_log("page loaded: morva://localhost/index.html", 90s)) << s.host_log();
  auto window = s.find_window("Morva");
  ASSERT_TRUE(window);
  EXPECT_TRUE(s.is_viewable(*window));

  // The web client paints its sign-in view: mostly light, with text and
  // controls in many colours.
  Shot shot;
  std::size_t light = 0;
  std::set<std::uint32_t> colours;
  bool painted = eventually(
      [&] {
        shot = s.capture();
        light = 0;
        colours.clear();
        for (auto p : shot.pixels) {
          int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
          if (r > 200 && g > 200 && b > 200) ++light;
          colours.insert(p);
        }
        // The window is 1280 x 800 on a 1280 x 1024 screen.
        return light > shot.pixels.size() / 2 && colours.size() > 50;
      },
      30s);
  if (!painted) s.save_png(shot, s.dir() / "screen.png");
  EXPECT_TRUE(painted) << "light pixels " << light << " of " << shot.pixels.size() << ", colours "
                       << colours.size() << "; screen kept in " << s.dir();
}

TEST(HostEndToEnd, TrayIconBringsTheWindowBackAndQuitEndsWithStatusZero) {
  SKIP_WITHOUT_DISPLAY();
  Session s;
  // A 48 x 48 tray in the top-left corner; the icon fills it. trayer now
  // and then dies at start-up on a busy machine, so it gets three chances.
  const std::vector<std::string> trayer = {"trayer", "--edge",        "top",   "--align",
                                           "left",   "--widthtype",   "pixel", "--width",
                                           "48",     "--heighttype",  "pixel", "--height",
                                           "48",     "--SetDockType", "false", "--SetPartialStrut",
                                           "false",  "--transparent", "false"};
  std::optional<Child> tray;
  for (int attempt = 0; attempt < 3 && !s.find_window("panel"); ++attempt) {
    tray.reset();
    tray.emplace(s.start(trayer, "trayer.log"));
    eventually([&] { return s.find_window("panel").has_value() || !tray->running(); }, 30s);
  }
  ASSERT_TRUE(s.find_window("panel")) << "trayer did not start";
  auto host = s.start_host(MORVA_E2E_HOST_BINARY);
  // The test page turns sleep prevention on before it reports "done".
  ASSERT_TRUE(s.wait_for_opened("1|e2e:done", 90s)) << s.host_log();
  auto window = s.find_window("Morva");
  ASSERT_TRUE(window);
  auto kids = children_of(host.pid());

  const std::string id = std::to_string(*window);
  s.run({"xdotool", "windowunmap", "--sync", id});
  ASSERT_FALSE(s.is_viewable(*window));
  // A left click, then a middle click, each bring it back.
  for (const char* button : {"1", "2"}) {
    SCOPED_TRACE(button);
    s.run({"xdotool", "windowunmap", "--sync", id});
    s.run({"xdotool", "mousemove", "24", "24", "click", button});
    EXPECT_TRUE(eventually([&] { return s.is_viewable(*window); }, 10s));
  }

  // The right button opens the menu: "Show Morva", then "Quit".
  s.run({"xdotool", "mousemove", "24", "24", "click", "3"});
  s.run({"xdotool", "sleep", "0.5", "key", "Down", "Down", "Return"});
  EXPECT_EQ(host.wait_exit(30s), 0) << s.host_log();
  for (pid_t kid : kids) EXPECT_TRUE(eventually([&] { return gone(kid); }, 5s)) << kid;
}

}  // namespace
}  // namespace e2e
