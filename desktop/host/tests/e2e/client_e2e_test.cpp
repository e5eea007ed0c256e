// The real web client in the host, under a window manager, against the
// stand-in service: driven by real input through X and read through the
// accessibility bus, the stand-in's interface and screenshots.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>

#include "client_session.hpp"

// Xlib's macros (None, Bool, Status) must come after the libraries above.
#include <X11/Xlib.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using Answer = ServiceAnswer;

Answer call(const std::string& method, const std::string& url, const Json& body = nullptr,
            const std::string& token = {}) {
  return call_service(method, url, body, token);
}

const std::string email = "ada@example.com";

class ClientTest : public ::testing::Test {
 protected:
  Session s{"1920x1080x24"};
  ClientSession c{s};
  std::string service;

  void SetUp() override {
    SKIP_WITHOUT_DISPLAY();
    if (std::string_view(MORVA_CLIENT_BUILT_SERVICE_URL).empty())
      GTEST_SKIP() << "the web client was built for its page's origin (MORVA_SERVICE_URL empty), "
                      "so no stand-in service can take the service's place";
    service = c.start_standin();
    ASSERT_FALSE(service.empty()) << read_file(s.dir() / "standin.1.log");
    start_host();
  }

  void TearDown() override {
    if (!HasFailure()) return;
    s.save_png(s.capture(), s.dir() / "failure.png");
    std::cerr << "screen at the failure: " << (s.dir() / "failure.png").string()
              << " (kept with MORVA_E2E_KEEP=1)\n";
  }

  void start_host() { ASSERT_TRUE(c.start_host()) << s.host_log() << dump(); }
  void stop_host() { ASSERT_EQ(c.stop_host(), 0) << s.host_log(); }

  // How many times the fake keep-awake program was started (it lists its
  // descriptors once per start).
  int started_keep_awake() const {
    int count = 0;
    for (const auto& [name, fds] : s.child_fds()) count += name.starts_with("systemd-inhibit.");
    return count;
  }

  // Whether any file of the host's data holds `key` (as UTF-8 or UTF-16).
  bool stored_anywhere(const std::string& key) const {
    std::string wide;
    for (char c : key) wide += std::string{c, '\0'};
    // The engine adds and removes journal files meanwhile: errors end the look.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(s.dir() / "data", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const auto bytes = read_file(it->path());
      if (bytes.contains(key) || bytes.contains(wide)) return true;
    }
    return false;
  }

  std::vector<Accessible> page() const { return c.page(); }
  std::optional<Accessible> find(const Match& match) const { return c.find(match); }
  std::optional<Accessible> wait_for(const Match& match, std::chrono::milliseconds timeout = 30s) {
    return c.wait_for(match, timeout);
  }
  std::string dump() const { return c.dump(); }
  void xdotool(std::vector<std::string> args) { c.xdotool(std::move(args)); }
  void click(const Match& match) { ASSERT_TRUE(c.click(match)) << dump(); }
  void type(const std::string& text) { c.type(text); }
  void sign_in() { ASSERT_TRUE(c.sign_in(email)) << dump(); }

  // The terminal view: the innermost section around its input field.
  std::optional<Accessible> terminal_screen() const {
    const auto all = page();
    auto field = std::find_if(all.begin(), all.end(),
                              [](const Accessible& a) { return a.name == "Terminal input"; });
    if (field == all.end()) return std::nullopt;
    std::optional<Accessible> best;
    for (const auto& a : all)
      if (a.role == ATSPI_ROLE_SECTION && a.x <= field->x && a.y <= field->y &&
          field->x < a.x + a.width && field->y < a.y + a.height &&
          (!best || a.width * a.height < best->width * best->height))
        best = a;
    return best;
  }

  // Selects the whole terminal screen with the mouse; answers what the view
  // then holds in its input field (the selection's text).
  std::string select_screen() {
    auto screen = terminal_screen();
    if (!screen) return "";
    xdotool({"mousemove", "--sync", std::to_string(screen->x + 2), std::to_string(screen->y + 2),
             "mousedown", "1", "mousemove", "--sync", std::to_string(screen->x + screen->width - 4),
             std::to_string(screen->y + screen->height - 4), "mouseup", "1"});
    auto field = find([](const Accessible& a) { return a.name == "Terminal input"; });
    return field ? field->text : "";
  }

  // Types `command` into the focused terminal and waits until the screen
  // shows `needle`; answers the screen's text.
  std::string run_in_terminal(const std::string& command, const std::string& needle) {
    type(command + "\n");
    std::string shown;
    eventually([&] { return (shown = select_screen()).contains(needle); }, 30s);
    return shown;
  }

  void open_terminal() {
    ASSERT_NO_FATAL_FAILURE(click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Terminals")));
    ASSERT_NO_FATAL_FAILURE(click(role_named(ATSPI_ROLE_PUSH_BUTTON, "New terminal")));
    ASSERT_TRUE(wait_for([](const Accessible& a) {
      return a.name == "Terminal input" && a.focused;
    })) << dump();
  }

  // A session token of the same user, straight from the stand-in.
  std::string user_token() {
    auto token = c.user_token(email);
    EXPECT_FALSE(token.empty());
    return token;
  }

  Json runners(const std::string& token) { return c.runners(token); }
};

TEST_F(ClientTest, SignInBringsTheHostedRunnerOnlineAndItAnswersRequests) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const auto token = user_token();
  // The client named the runner's token, and the runner came in on the
  // runner socket with it: only that socket and that token make it online.
  Json list;
  ASSERT_TRUE(eventually(
      [&] {
        list = runners(token);
        return list.size() == 1 && list[0]["online"] == true;
      },
      60s))
      << list << s.host_log();
  EXPECT_EQ(list[0]["name"], "Desktop Runner");
  EXPECT_EQ(list[0]["active"], true);

  ASSERT_NO_FATAL_FAILURE(click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Runner")));
  // The panel's label, and its one button offering to stop the runner.
  EXPECT_TRUE(wait_for(showing("Runner: online"))) << dump();
  EXPECT_TRUE(find(role_named(ATSPI_ROLE_PUSH_BUTTON, "Disconnect"))) << dump();
  EXPECT_TRUE(wait_for(showing("At the service: Desktop Runner, online"))) << dump();

  const auto id = list[0]["id"].get<std::string>();
  auto answer =
      call("POST", service + "/morva/api/v1/runners/" + id + "/requests",
           {{"type", "exec"}, {"payload", {{"command", "echo hello from the runner"}}}}, token);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body["type"], "exec_result");
  EXPECT_EQ(answer.body["success"], true);
  EXPECT_EQ(answer.body["payload"]["exit_code"], 0);
  EXPECT_EQ(answer.body["payload"]["stdout"], "hello from the runner\n");
}

TEST_F(ClientTest, TerminalViewEchoesTypedTextAndShowsTheExitCode) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Terminals")));
  ASSERT_NO_FATAL_FAILURE(click(role_named(ATSPI_ROLE_PUSH_BUTTON, "New terminal")));
  // The new view takes the keyboard once its session is open.
  const auto input = [](const Accessible& a) { return a.name == "Terminal input"; };
  ASSERT_TRUE(wait_for([&](const Accessible& a) { return input(a) && a.focused; })) << dump();
  type("echo typed-$((6*7))\n");
  type("exit 3\n");
  // The terminal's rows are hidden from the accessibility tree; selecting
  // them with the mouse puts their text in the view's input field (as the
  // view does for pasting with the middle button on Linux).
  std::string shown;
  ASSERT_TRUE(eventually(
      [&] {
        auto screen = terminal_screen();
        if (!screen) return false;
        xdotool({"mousemove", "--sync", std::to_string(screen->x + 2),
                 std::to_string(screen->y + 2), "mousedown", "1", "mousemove", "--sync",
                 std::to_string(screen->x + screen->width - 4),
                 std::to_string(screen->y + screen->height - 4), "mouseup", "1"});
        auto field = find(input);
        shown = field ? field->text : "";
        return shown.contains("[process exited with code");
      },
      30s))
      << shown << "\n"
      << dump();
  EXPECT_TRUE(shown.contains("echo typed-$((6*7))")) << shown;
  // Only the output holds the computed value; it need not start a line, as
  // the echo of the line typed ahead ("exit 3") may come before it.
  EXPECT_TRUE(shown.contains("typed-42")) << shown;
  // Any failing exit is reported as 1.
  EXPECT_TRUE(shown.contains("[process exited with code 1]")) << shown;
}

bool alive(const std::vector<pid_t>& pids) {
  return pids.size() == 2 && !gone(pids[0]) && !gone(pids[1]);
}

TEST_F(ClientTest, KeepAwakeChosenOnSurvivesARestart) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Runner")));
  const auto keep_awake = [](const Accessible& a) {
    return a.role == ATSPI_ROLE_CHECK_BOX && a.name.contains("Keep this computer awake");
  };
  ASSERT_TRUE(wait_for(keep_awake)) << dump();
  // The panel's status calls have come back (the computer-use probe is
  // asked last), so none of them can override the click.
  ASSERT_TRUE(wait_for([](const Accessible& a) {
    return a.text.starts_with("Computer use: supported") ||
           a.text.starts_with("Computer use: not supported");
  })) << dump();
  EXPECT_TRUE(s.keep_awake_pids().empty());
  ASSERT_NO_FATAL_FAILURE(click(keep_awake));
  ASSERT_TRUE(wait_for([&](const Accessible& a) { return keep_awake(a) && a.checked; })) << dump();
  ASSERT_TRUE(eventually([&] { return alive(s.keep_awake_pids()); }, 10s));
  const auto before = s.keep_awake_pids();
  // The choice is in the page's storage on disk before the host ends.
  ASSERT_TRUE(eventually([&] { return stored_anywhere("morva.desktop.prevent_sleep"); }, 30s));

  ASSERT_NO_FATAL_FAILURE(stop_host());
  EXPECT_TRUE(gone(before[0]) && gone(before[1])) << "the keep-awake child outlived the host";

  // Started again, the host holds the machine awake without any user action.
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = s.keep_awake_pids();
        return alive(now) && now != before;
      },
      30s))
      << "keep-awake programs started: " << started_keep_awake() << "\n"
      << s.host_log();
  // The session lasted too: no sign-in is asked for.
  EXPECT_FALSE(find(role_named(ATSPI_ROLE_PUSH_BUTTON, "Sign in"))) << dump();
  ASSERT_NO_FATAL_FAILURE(click(role_named(ATSPI_ROLE_PUSH_BUTTON, "Runner")));
  EXPECT_TRUE(wait_for([&](const Accessible& a) { return keep_awake(a) && a.checked; })) << dump();
}

TEST_F(ClientTest, TitleBarIs38PixelsHighWithTheIconAt88) {
  auto page = wait_for([](const Accessible& a) { return a.role == ATSPI_ROLE_DOCUMENT_WEB; });
  ASSERT_TRUE(page) << dump();
  // The page's content (its header comes first) starts under the bar.
  auto header = find([](const Accessible& a) { return a.role == ATSPI_ROLE_LANDMARK; });
  ASSERT_TRUE(header) << dump();
  EXPECT_EQ(header->y - page->y, 38);

  const auto shot = s.capture();
  s.save_png(shot, s.dir() / "titlebar.png");
  const auto at = [&](int dx, int dy) {
    return shot.pixels[static_cast<std::size_t>(page->y + dy) * shot.width + page->x + dx];
  };
  const std::uint32_t bar = at(page->width / 2, 0);
  EXPECT_EQ(bar, 0xF5F7F8u);
  for (int dy = 0; dy < 38; ++dy) ASSERT_EQ(at(page->width / 2, dy), bar) << "row " << dy;
  EXPECT_NE(at(page->width / 2, 38), bar);
  // Right of the window buttons, the bar shows nothing but the 16 x 16 icon.
  int left = page->width, right = -1, top = 38, bottom = -1;
  for (int dy = 0; dy < 38; ++dy)
    for (int dx = 72; dx < page->width; ++dx)
      if (at(dx, dy) != bar) {
        left = std::min(left, dx);
        right = std::max(right, dx);
        top = std::min(top, dy);
        bottom = std::max(bottom, dy);
      }
  EXPECT_EQ(left, 88);
  EXPECT_EQ(right - left + 1, 16);
  EXPECT_EQ(bottom - top + 1, 16);
  EXPECT_EQ(top, 11) << "the icon is centred in the bar";
}

// The rows the shell reports for its terminal ("stty size" prints "rows cols").
std::optional<int> rows_in(const std::string& screen, const std::string& tag) {
  const std::regex size(tag + " ([0-9]+) ([0-9]+)");
  std::optional<int> last;
  for (std::sregex_iterator it(screen.begin(), screen.end(), size), end; it != end; ++it)
    last = std::stoi((*it)[1]);
  return last;
}

TEST_F(ClientTest, TerminalFillsTheMaximisedWindowAndItsRowsFollow) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(open_terminal());
  auto before = rows_in(run_in_terminal("echo size-a $(stty size)", "size-a "), "size-a");
  ASSERT_TRUE(before) << dump();
  // The shell's maximise button, at (62, 28) from the page's corner.
  auto doc = wait_for([](const Accessible& a) { return a.role == ATSPI_ROLE_DOCUMENT_WEB; });
  ASSERT_TRUE(doc);
  xdotool({"mousemove", "--sync", std::to_string(doc->x + 62), std::to_string(doc->y + 28), "click",
           "1"});
  std::optional<Accessible> page_now, screen;
  ASSERT_TRUE(eventually(
      [&] {
        page_now = find([](const Accessible& a) { return a.role == ATSPI_ROLE_DOCUMENT_WEB; });
        screen = terminal_screen();
        return page_now && screen && page_now->width >= 1900 &&
               screen->y + screen->height >= page_now->y + page_now->height - 40;
      },
      30s))
      << dump();
  // The view fills the space below its tab bar, to the window's edges.
  EXPECT_GE(screen->width, page_now->width - 80);
  EXPECT_GT(screen->height, page_now->height / 2);
  std::optional<int> after;
  ASSERT_TRUE(eventually(
      [&] {
        after = rows_in(run_in_terminal("echo size-b $(stty size)", "size-b "), "size-b");
        return after && *after > *before;
      },
      30s))
      << *before << " rows before, " << after.value_or(0) << " after\n"
      << dump();
  EXPECT_GT(*before, 17) << "the view filled the window before it was maximised";
}

TEST_F(ClientTest, CtrlShiftCCopiesAndCtrlShiftVPastes) {
  ASSERT_NO_FATAL_FAILURE(sign_in());
  ASSERT_NO_FATAL_FAILURE(open_terminal());
  const auto shown = run_in_terminal("echo copied-$((6*7))", "copied-42");
  ASSERT_TRUE(shown.contains("copied-42")) << shown;
  // The whole screen is selected; Ctrl+Shift+C puts it on the clipboard.
  xdotool({"key", "ctrl+shift+c"});
  std::string clipboard;
  EXPECT_TRUE(eventually(
      [&] {
        clipboard = s.run({"xclip", "-o", "-selection", "clipboard"});
        return clipboard.contains("copied-42");
      },
      10s))
      << "clipboard: " << clipboard;
  // Ctrl+Shift+V types the clipboard into the shell.
  s.run({"sh", "-c", "printf 'echo pasted-$((6*8))' | xclip -selection clipboard"});
  xdotool({"key", "ctrl+shift+v"});
  xdotool({"key", "Return"});
  std::string after;
  EXPECT_TRUE(eventually([&] { return (after = select_screen()).contains("pasted-48"); }, 30s))
      << after;
}

TEST_F(ClientTest, FullScreenLeavesTheIconAt16ClearOfTheWindowButtons) {
  auto doc = wait_for([](const Accessible& a) { return a.role == ATSPI_ROLE_DOCUMENT_WEB; });
  ASSERT_TRUE(doc) << dump();
  std::optional<unsigned long> window;
  ASSERT_TRUE(eventually([&] { return (window = s.managed_window("Morva")).has_value(); }, 30s));
  // Full screen asked of the window manager, as its key binding would.
  Display* dpy = XOpenDisplay(s.display().c_str());
  ASSERT_TRUE(dpy);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *window;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 1;
  ev.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False));
  ev.xclient.data.l[3] = 1;
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &ev);
  XCloseDisplay(dpy);
  Shot shot;
  const std::uint32_t bar = 0xF5F7F8;
  const auto at = [&](int x, int y) {
    return shot.pixels[static_cast<std::size_t>(y) * shot.width + x];
  };
  // In full screen the page starts at the screen's corner and the icon sits 16 px in.
  const bool clear = eventually(
      [&] {
        shot = s.capture();
        if (shot.width == 0 || at(4, 4) != bar) return false;
        for (int x = 0; x < 16; ++x)
          if (at(x, 19) != bar) return false;
        return at(16 + 8, 19) != bar;
      },
      30s);
  s.save_png(shot, s.dir() / "fullscreen.png");
  ASSERT_TRUE(clear) << "no full-screen bar with the icon at 16 px: "
                     << (s.dir() / "fullscreen.png");
  // Nothing of the window buttons' colours anywhere in the bar.
  for (int y = 0; y < 38; ++y)
    for (int x = 0; x < 120; ++x)
      for (std::uint32_t button : {0xFF5F57u, 0xFEBC2Eu, 0x28C840u})
        ASSERT_NE(at(x, y), button) << "a window button at " << x << "," << y;
}

}  // namespace
}  // namespace e2e
