// The desktop snapshot against a real accessibility bus: a GTK 3 window of
// ours (probe_app) under the session and accessibility buses that
// with_buses.sh starts for this binary.
#include "../x11_fixture.hpp"
// clang-format off
#include "accessibility_x11.hpp"
// clang-format on

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include "morva_runner/executor/desktop_context.hpp"

// Passed to posix_spawn so the probe inherits this process's environment, including the bus
// addresses that with_buses.sh sets.
extern char** environ;

namespace {

using namespace x11_test;
using namespace std::chrono_literals;
namespace desktop_context = morva_runner::executor::desktop_context;
namespace x11 = morva_runner::platform::x11;
using morva_runner::protocol::ComputerBoundsPayload;
using morva_runner::protocol::ComputerDesktopContextPayload;

// Polls `probe` until it holds or `timeout` passes; the machine may be busy.
template <typename Fn>
bool eventually(Fn probe, std::chrono::milliseconds timeout = 15s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The probe runs first and again after each 20 ms sleep. The deadline is checked only after a
  // failed probe, so one that holds on its last try still counts.
  while (!probe()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The GTK window, driven through its standard input.
class ProbeApp {
 public:
  // Spawns the probe with two pipes: commands go out through to_ and answers come back through
  // from_. It then waits up to 30 s for the "ready XID" line. If the pipes, the spawn or that line
  // fail, window_ stays 0, which SetUp checks.
  ProbeApp() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets the read end of `in` as its stdin and the write end of `out` as its stdout.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not hold the write end of its own input, or closing to_ would never give it
    // end of input. The same goes for the read end of its output.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(MORVA_ATSPI_PROBE), nullptr};
    if (posix_spawn(&pid_, MORVA_ATSPI_PROBE, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so a read on from_ returns 0 once the child exits instead
    // of waiting forever.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // "ready " is six characters, so a line "ready 12345" gives window 12345.
    if (auto ready = line(30s); ready && ready->starts_with("ready ")) {
      window_ = std::stoul(ready->substr(6));
    }
  }

  // Closing to_ lets a running probe quit on its own. SIGCONT wakes a probe a test left stopped
  // with SIGSTOP; a stopped process would hold the SIGTERM pending and waitpid would hang.
  ~ProbeApp() {
    if (to_ >= 0) close(to_);  // the app quits at the end of its input
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (from_ >= 0) close(from_);
  }

  [[nodiscard]] Window window() const { return window_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Writes one command line and waits up to 10 s for its one-line answer. A short write gives
  // nullopt without reading anything.
  std::optional<std::string> ask(const std::string& command) {
    const std::string text = command + "\n";
    if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return std::nullopt;
    }
    return line(10s);
  }

  // A reply like "10 20 300 40" gives x 10, y 20, width 300, height 40. A reply with fewer than
  // four numbers, such as "unknown command", gives nullopt.
  std::optional<ComputerBoundsPayload> rect(const std::string& widget) {
    auto answer = ask("rect " + widget);
    if (!answer) return std::nullopt;
    std::istringstream in(*answer);
    ComputerBoundsPayload b;
    if (!(in >> b.x >> b.y >> b.width >> b.height)) return std::nullopt;
    return b;
  }

 private:
  // Returns the first complete line in buffer_, reading 256-byte chunks until one arrives. Bytes
  // after the newline stay buffered for the next call. The result is nullopt once the deadline
  // passes or the pipe reaches end of file or fails.
  std::optional<std::string> line(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      // The time left is recomputed on every pass, so all reads together stay within the one
      // deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // A poll that times out or fails loops back, and there the recomputed time left ends the
      // wait.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // -1 when the spawn failed. The destructor signals only a positive pid.
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  // 0 until the probe's "ready" line is parsed.
  Window window_ = 0;
  // Bytes read past the last returned line.
  std::string buffer_;
};

// Each test starts its own probe and marks its window active on the root window. It then waits
// until GTK itself reports the window active before the test runs.
class AtspiDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DISPLAY();
    // The probe and the accessibility bus need a session bus, which only the with_buses.sh wrapper
    // provides.
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      GTEST_SKIP() << "no session bus; run through with_buses.sh";
    }
    display_.reset(open_display());
    ASSERT_TRUE(display_);
    app_ = std::make_unique<ProbeApp>();
    ASSERT_NE(app_->window(), 0u) << "the GTK probe did not come up";
    // Make it the active window, as a window manager would.
    Display* d = display_.get();
    const Window w = app_->window();
    // _NET_ACTIVE_WINDOW holds one 32-bit window id on the root. PropModeReplace overwrites
    // whatever an earlier test left there.
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    // Flushes the property change and the focus request to the server before the probe is polled.
    XSync(d, False);
    // GTK reports the window active only after it has handled the focus change, so this waits for
    // that instead of assuming it.
    ASSERT_TRUE(eventually([&] { return app_->ask("active") == "1"; }));
  }

  // The probe goes first. The property is then removed so a later test never reads a window that
  // no longer exists.
  void TearDown() override {
    app_.reset();
    if (display_) {
      XDeleteProperty(display_.get(), DefaultRootWindow(display_.get()),
                      XInternAtom(display_.get(), "_NET_ACTIVE_WINDOW", False));
      XSync(display_.get(), False);
    }
  }

  // The window's rectangle as the X server has it.
  ComputerBoundsPayload window_rect() {
    // XGetGeometry gives x and y relative to the parent, which may be a frame. The origin is
    // therefore recomputed by translating the window's (0, 0) into root coordinates. Width and
    // height exclude the border.
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(display_.get(), app_->window(), &root, &x, &y, &w, &h, &border, &depth);
    XTranslateCoordinates(display_.get(), app_->window(), root, 0, 0, &x, &y, &child);
    return {x, y, w, h};
  }

  static ComputerDesktopContextPayload snapshot(platform::AccessibilityFacility& ax) {
    // Captures with a callback that does nothing with what it is given.
    return desktop_context::accessibility::capture(ax, [](auto) {});
  }

  // Snapshots until `done` holds for one; that one is returned.
  template <typename Fn>
  ComputerDesktopContextPayload snapshot_until(platform::AccessibilityFacility& ax, Fn done) {
    // If `done` never holds within 15 s, the last snapshot is returned anyway, and the caller's
    // assertions then show what it held.
    ComputerDesktopContextPayload s;
    eventually([&] {
      s = snapshot(ax);
      return done(s);
    });
    return s;
  }

  DisplayPtr display_;
  std::unique_ptr<ProbeApp> app_;
};

TEST_F(AtspiDesktop, TheFocusedEntryAndThenTheButtonAreDescribed) {
  // Typing goes through the platform's X input, not through the probe, so the text reaches the
  // entry as real key events.
  auto platform = platform::make_x11_platform();
  ASSERT_EQ(app_->ask("focus entry"), "ok");
  auto input = platform->create_input();
  ASSERT_TRUE(input.has_value()) << input.error();
  ASSERT_TRUE((*input)->type_text("hello").has_value());
  // First waits until GTK holds the text. snapshot_until then retries until the accessibility side
  // shows it as well.
  ASSERT_TRUE(eventually([&] { return app_->ask("text") == "hello"; }));

  auto s = snapshot_until(platform->accessibility(), [](const auto& s) {
    return s.focused_element && s.focused_element->value_preview == "hello";
  });
  ASSERT_TRUE(s.focused_element.has_value()) << "no focused element";
  const auto& entry = *s.focused_element;
  EXPECT_EQ(entry.role, "AXTextField");
  EXPECT_FALSE(entry.subrole.has_value());
  EXPECT_FALSE(entry.title.has_value());
  EXPECT_EQ(entry.editable, true);
  EXPECT_EQ(entry.enabled, true);
  EXPECT_EQ(entry.focused, true);
  EXPECT_EQ(entry.value_preview, "hello");
  ASSERT_TRUE(entry.bounds.has_value());
  // The element's bounds must equal the rectangle the probe computes itself in root coordinates.
  EXPECT_EQ(*entry.bounds, app_->rect("entry"));

  ASSERT_TRUE(s.frontmost_app.has_value());
  // The frontmost app is identified by the probe's process id as spawned.
  EXPECT_EQ(s.frontmost_app->pid, static_cast<std::uint32_t>(app_->pid()));
  ASSERT_TRUE(s.frontmost_window.has_value());
  EXPECT_EQ(s.frontmost_window->title, "Morva accessibility probe");
  EXPECT_EQ(s.frontmost_window->role, "AXWindow");
  EXPECT_EQ(s.frontmost_window->subrole, "AXStandardWindow");
  ASSERT_TRUE(s.frontmost_window->bounds.has_value());
  // The window bounds come out as the X server's root-relative rectangle.
  EXPECT_EQ(*s.frontmost_window->bounds, window_rect());
  EXPECT_EQ(s.capabilities.frontmost_app, "full");
  EXPECT_EQ(s.capabilities.frontmost_window, "full");
  EXPECT_EQ(s.capabilities.focused_element, "full");
  EXPECT_FALSE(s.collection_error.has_value());
  EXPECT_EQ(s.is_desktop_state, false);

  // A focus change inside the same window must show up in a fresh snapshot.
  ASSERT_EQ(app_->ask("focus button"), "ok");
  s = snapshot_until(platform->accessibility(), [](const auto& s) {
    return s.focused_element && s.focused_element->role == "AXButton";
  });
  ASSERT_TRUE(s.focused_element.has_value());
  const auto& button = *s.focused_element;
  EXPECT_EQ(button.role, "AXButton");
  EXPECT_EQ(button.title, "Press me");
  EXPECT_EQ(button.editable, false);
  EXPECT_EQ(button.focused, true);
  ASSERT_TRUE(button.bounds.has_value());
  EXPECT_EQ(*button.bounds, app_->rect("button"));
  EXPECT_EQ(s.capabilities.focused_element, "full");
}

// A slider's value is a number, not a text: it gives no value preview.
TEST_F(AtspiDesktop, AFocusedSliderHasNoValuePreview) {
  ASSERT_EQ(app_->ask("focus slider"), "ok");
  // Constructs the accessibility facility directly with std::nullopt and default options, not
  // through make_x11_platform.
  x11::X11Accessibility ax(std::nullopt);
  const auto s = snapshot_until(
      ax, [](const auto& s) { return s.focused_element && s.focused_element->role == "AXSlider"; });
  ASSERT_TRUE(s.focused_element.has_value());
  EXPECT_EQ(s.focused_element->role, "AXSlider");
  EXPECT_EQ(s.focused_element->value_preview, std::nullopt);
}

// Applications that cannot search their own tree get it walked.
TEST_F(AtspiDesktop, TheFocusIsFoundByWalkingTheTreeToo) {
  ASSERT_EQ(app_->ask("focus button"), "ok");
  x11::AtspiOptions options;
  // With application_search off, the same button must still be found, with the same title and
  // bounds as the search path gives.
  options.application_search = false;
  x11::X11Accessibility ax(std::nullopt, options);
  const auto s = snapshot_until(
      ax, [](const auto& s) { return s.focused_element && s.focused_element->role == "AXButton"; });
  ASSERT_TRUE(s.focused_element.has_value());
  EXPECT_EQ(s.focused_element->title, "Press me");
  EXPECT_EQ(s.focused_element->bounds, app_->rect("button"));
  ASSERT_TRUE(s.frontmost_window.has_value());
  // The window is checked too, so walking the tree leaves the window description unchanged.
  EXPECT_EQ(s.frontmost_window->subrole, "AXStandardWindow");  // the bus's window
  EXPECT_EQ(s.frontmost_window->bounds, window_rect());
}

// Without a bus the window still comes from X and the element is
// unsupported; the bus is tried once, not on every snapshot.
TEST_F(AtspiDesktop, WithoutABusTheElementIsUnsupportedAndTheBusIsTriedOnce) {
  ASSERT_EQ(app_->ask("focus entry"), "ok");
  int calls = 0;
  x11::AtspiOptions options;
  // The address callback counts its calls and names a socket path that does not exist, so every
  // connection attempt fails.
  options.address = [&] {
    ++calls;
    return std::optional<std::string>("unix:path=/nonexistent/morva-atspi-bus");
  };
  x11::X11Accessibility ax(std::nullopt, options);
  // Three snapshots use one address lookup: after the failure the bus is not tried again during
  // these snapshots.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto s = snapshot(ax);
    EXPECT_FALSE(s.focused_element.has_value());
    EXPECT_EQ(s.capabilities.focused_element, "unsupported");
    // The window still comes from X, so its capability stays "full" while the element's capability
    // is "unsupported".
    ASSERT_TRUE(s.frontmost_window.has_value());
    EXPECT_EQ(s.frontmost_window->title, "Morva accessibility probe");
    EXPECT_EQ(s.capabilities.frontmost_window, "full");
    EXPECT_FALSE(s.collection_error.has_value());
  }
  EXPECT_EQ(calls, 1);

  // Once the pause is over the bus is tried again.
  options.retry_after = 0s;
  calls = 0;
  x11::AtspiBus eager(options);
  EXPECT_FALSE(eager.focus(app_->pid(), 120).has_value());
  EXPECT_FALSE(eager.focus(app_->pid(), 120).has_value());
  EXPECT_EQ(eager.connection_attempts(), 2);
}

// An application that stops answering costs one time-out and is then left
// alone; once it answers again (and its pause is over) it is read again.
TEST_F(AtspiDesktop, AHungApplicationOnlyLosesItsElement) {
  ASSERT_EQ(app_->ask("focus entry"), "ok");
  x11::AtspiOptions options;
  // A 200 ms call timeout keeps the stopped probe's cost short. A zero stalled_for ends its pause
  // at once, so the recovery below needs no wait.
  options.call_timeout = 200ms;
  options.stalled_for = 0s;
  x11::X11Accessibility ax(std::nullopt, options);
  // Confirms that the element is readable first, so any later loss comes from the stop alone.
  ASSERT_TRUE(snapshot_until(ax, [](const auto& s) {
                return s.focused_element.has_value();
              }).focused_element.has_value());

  // SIGSTOP freezes the probe, so its accessibility calls go unanswered while the X server still
  // answers. SIGCONT follows right after that one snapshot.
  kill(app_->pid(), SIGSTOP);
  const auto hung = snapshot(ax);
  kill(app_->pid(), SIGCONT);
  EXPECT_FALSE(hung.focused_element.has_value());
  EXPECT_EQ(hung.capabilities.focused_element, "unsupported");
  ASSERT_TRUE(hung.frontmost_window.has_value());  // from X, which still answers
  EXPECT_EQ(hung.frontmost_window->title, "Morva accessibility probe");

  // Once the probe runs again, later snapshots read its element and report "full".
  const auto back = snapshot_until(ax, [](const auto& s) { return s.focused_element.has_value(); });
  EXPECT_EQ(back.capabilities.focused_element, "full");
}

// Maps a record to attributes without any bus or display.
TEST(AtspiMapping, AttributesComeFromTheRecord) {
  x11::AtspiRecord entry;
  entry.role_name = "text";
  entry.states = (1ULL << 7) | (1ULL << 8) | (1ULL << 12);  // editable, enabled, focused
  entry.name = "Name";
  entry.extents = {{300, 200, 120, 30}};
  entry.value = "typed";
  // The main display's corner in screen pixels. It is subtracted from positions but not from
  // sizes.
  const std::pair<std::int32_t, std::int32_t> origin{100, 50};

  // Gives a TextValue's bytes, nullopt when the attribute is absent, and "<not text>" for any
  // other kind. This lets a test tell a non-text value from a missing one.
  auto text = [&](const x11::AtspiRecord& r, std::string_view name) -> std::optional<std::string> {
    auto v = x11::atspi_attribute(r, name, origin);
    if (!v) return std::nullopt;
    if (auto* t = std::get_if<platform::TextValue>(&*v)) return t->bytes;
    return "<not text>";
  };
  // std::get throws if the value is not a BoolValue, and that fails the test.
  auto flag = [&](const x11::AtspiRecord& r, std::string_view name) -> std::optional<bool> {
    auto v = x11::atspi_attribute(r, name, origin);
    if (!v) return std::nullopt;
    return std::get<platform::BoolValue>(*v).value;
  };

  EXPECT_EQ(text(entry, "AXRole"), "AXTextField");
  EXPECT_EQ(text(entry, "AXSubrole"), std::nullopt);
  EXPECT_EQ(text(entry, "AXTitle"), "Name");
  EXPECT_EQ(text(entry, "AXDescription"), std::nullopt);
  EXPECT_EQ(text(entry, "AXValue"), "typed");
  EXPECT_EQ(flag(entry, "AXEditable"), true);
  EXPECT_EQ(flag(entry, "AXEnabled"), true);
  EXPECT_EQ(flag(entry, "AXFocused"), true);
  // Extents (300, 200) less origin (100, 50) give (200, 150).
  const auto p = std::get<platform::PointValue>(*x11::atspi_attribute(entry, "AXPosition", origin));
  EXPECT_EQ(p.x, 200);  // screen pixels less the main display's origin
  EXPECT_EQ(p.y, 150);
  // The size is not shifted: 120 by 30 as read.
  const auto sz = std::get<platform::SizeValue>(*x11::atspi_attribute(entry, "AXSize", origin));
  EXPECT_EQ(sz.width, 120);
  EXPECT_EQ(sz.height, 30);

  struct Case {
    std::string atspi;
    std::uint64_t states;
    std::optional<std::string> role, subrole;
  };
  // Only role_name and states are set in each case, so they alone decide the role and subrole.
  const Case cases[] = {
      {"text", 1ULL << 17, "AXTextArea", std::nullopt},  // multi-line
      {"password text", 0, "AXTextField", "AXSecureTextField"},
      {"push button", 0, "AXButton", std::nullopt},
      {"frame", 0, "AXWindow", "AXStandardWindow"},
      {"dialog", 0, "AXWindow", "AXDialog"},
      {"canvas", 0, "canvas", std::nullopt},  // unmapped: AT-SPI's own name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atspi);
    x11::AtspiRecord r;
    r.role_name = c.atspi;
    r.states = c.states;
    EXPECT_EQ(text(r, "AXRole"), c.role);
    EXPECT_EQ(text(r, "AXSubrole"), c.subrole);
  }

  // A number without a text is a value of another kind.
  x11::AtspiRecord slider;
  // With only `number` set, AXValue is not text. Once `value` is set as well, the text is what
  // comes back.
  slider.role_name = "slider";
  slider.number = 42;
  EXPECT_EQ(text(slider, "AXValue"), "<not text>");
  slider.value = "42 %";
  EXPECT_EQ(text(slider, "AXValue"), "42 %");

  // What was not read stays absent.
  const x11::AtspiRecord empty;
  // A default record gives no attribute at all, so flags are absent rather than false.
  for (const char* name :
       {"AXRole", "AXSubrole", "AXTitle", "AXEditable", "AXPosition", "AXSize", "AXValue"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(x11::atspi_attribute(empty, name, origin).has_value());
  }
}

}  // namespace
