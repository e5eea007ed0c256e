/*
 * Checks what the X11 platform reports about the desktop: the snapshot of the front application
 * and window, whether the desktop itself is in front, the computer-use status and a screenshot
 * action, and the failures when DISPLAY is unset. The tests play the window manager's part by
 * writing _NET_ACTIVE_WINDOW on the root and _NET_WM_NAME, _NET_WM_PID and _NET_WM_WINDOW_TYPE on
 * a TestWindow over the test's own connection. They then read the result through
 * desktop_context::accessibility::capture. ActiveWindow removes the root property again on
 * destruction, so a later test does not find a window named active that no longer exists.
 */
#include <unistd.h>

#include <fstream>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/executor/computer/screens.hpp"
#include "morva_runner/executor/desktop_context.hpp"
#include "morva_runner/platform/image.hpp"
#include "x11_fixture.hpp"

namespace {

using namespace x11_test;
namespace computer = morva_runner::executor::computer;
namespace desktop_context = morva_runner::executor::desktop_context;

std::string own_comm() {
  // The kernel's short name for this process; the snapshot is expected to name the front
  // application this way, from the pid in _NET_WM_PID.
  std::ifstream f("/proc/self/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

// Makes a window the active one as a window manager would, and takes that
// back afterwards.
class ActiveWindow {
 public:
  explicit ActiveWindow(TestWindow& win) : d_(win.display()) {
    const Window w = win.window();
    // Format 32 data is passed as an array of long, and Window is an unsigned long, so one item of
    // &w is the window id.
    XChangeProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False),
                    XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
    // XSync puts the property on the server before the platform, on its own connection, reads it.
    XSync(d_, False);
  }
  ~ActiveWindow() {
    XDeleteProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "_NET_ACTIVE_WINDOW", False));
    XSync(d_, False);
  }

 private:
  // Borrowed from the TestWindow, which has to outlive this object.
  Display* d_;
};

TEST(X11Platform, ActiveWindowTitleAndBoundsAppearInTheSnapshot) {
  SKIP_WITHOUT_DISPLAY();
  TestWindow win(210, 150, 320, 180);
  ASSERT_TRUE(win.ok());
  // The check mark shows that a UTF8_STRING title round-trips beyond ASCII.
  const std::string title = "Morva test window \u2713";
  win.set_property("_NET_WM_NAME", XInternAtom(win.display(), "UTF8_STRING", False), 8,
                   title.data(), static_cast<int>(title.size()));
  // A long, since Xlib reads format 32 property data as long items.
  const long pid = getpid();
  win.set_property("_NET_WM_PID", XA_CARDINAL, 32, &pid, 1);
  const Atom normal = XInternAtom(win.display(), "_NET_WM_WINDOW_TYPE_NORMAL", False);
  win.set_property("_NET_WM_WINDOW_TYPE", XA_ATOM, 32, &normal, 1);
  ActiveWindow active(win);

  auto platform = platform::make_x11_platform();
  const auto snapshot =
      desktop_context::accessibility::capture(platform->accessibility(), [](auto) {});
  ASSERT_TRUE(snapshot.frontmost_app.has_value());
  EXPECT_EQ(snapshot.frontmost_app->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(snapshot.frontmost_app->name, own_comm());
  // X11 gives no bundle identifier, so none is reported.
  EXPECT_FALSE(snapshot.frontmost_app->bundle_id.has_value());
  ASSERT_TRUE(snapshot.frontmost_window.has_value());
  EXPECT_EQ(snapshot.frontmost_window->title, title);
  EXPECT_EQ(snapshot.frontmost_window->role, "AXWindow");
  EXPECT_EQ(snapshot.frontmost_window->subrole, "AXStandardWindow");
  ASSERT_TRUE(snapshot.frontmost_window->bounds.has_value());
  EXPECT_EQ(snapshot.frontmost_window->bounds->x, 210);
  EXPECT_EQ(snapshot.frontmost_window->bounds->y, 150);
  EXPECT_EQ(snapshot.frontmost_window->bounds->width, 320u);
  EXPECT_EQ(snapshot.frontmost_window->bounds->height, 180u);
  // The window is not on an accessibility bus, so no element is known.
  EXPECT_FALSE(snapshot.focused_element.has_value());
  EXPECT_EQ(snapshot.capabilities.frontmost_app, "full");
  EXPECT_EQ(snapshot.capabilities.frontmost_window, "full");
  EXPECT_EQ(snapshot.capabilities.focused_element, "unsupported");
  EXPECT_FALSE(snapshot.collection_error.has_value());
}

// The desktop is in front when the window manager names no window active
// (None, or the root), or names a window of the desktop's type.
TEST(X11Platform, DesktopStateFollowsTheActiveWindowAndItsType) {
  SKIP_WITHOUT_DISPLAY();
  TestWindow win(210, 150, 320, 180);
  ASSERT_TRUE(win.ok());
  Display* d = win.display();
  const long pid = getpid();
  win.set_property("_NET_WM_PID", XA_CARDINAL, 32, &pid, 1);
  const Window root = DefaultRootWindow(d);
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  // Writes the root's _NET_ACTIVE_WINDOW, and syncs so the platform's connection sees the new
  // value.
  const auto set_active = [&](Window w) {
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&w), 1);
    XSync(d, False);
  };
  const auto set_type = [&](const char* type) {
    const Atom atom = XInternAtom(d, type, False);
    win.set_property("_NET_WM_WINDOW_TYPE", XA_ATOM, 32, &atom, 1);
  };
  struct Case {
    const char* name;
    std::optional<Window> active;  // nothing: the property is removed
    const char* type;
    bool desktop;
    bool app;  // an application is in front
  };
  // Two cases name the test window active, two name no real window (None, or the root), and one
  // removes the property: with a desktop type, or with no window named, the desktop counts as in
  // front.
  const Case cases[] = {
      {"normal window active", win.window(), "_NET_WM_WINDOW_TYPE_NORMAL", false, true},
      {"desktop window active", win.window(), "_NET_WM_WINDOW_TYPE_DESKTOP", true, true},
      {"none active", Window{None}, "_NET_WM_WINDOW_TYPE_NORMAL", true, false},
      {"root active", root, "_NET_WM_WINDOW_TYPE_NORMAL", true, false},
      // Without a window manager's word the focused window is in front.
      {"no window manager", std::nullopt, "_NET_WM_WINDOW_TYPE_NORMAL", false, true},
  };
  auto platform = platform::make_x11_platform();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets both the type and the active window, so cases do not depend on what the
    // previous one left.
    set_type(c.type);
    if (c.active) {
      set_active(*c.active);
    } else {
      // Removing the property altogether stands for a session with no window manager.
      XDeleteProperty(d, root, active);
      XSync(d, False);
    }
    const auto snapshot =
        desktop_context::accessibility::capture(platform->accessibility(), [](auto) {});
    EXPECT_EQ(snapshot.is_desktop_state, c.desktop);
    EXPECT_EQ(snapshot.frontmost_app.has_value(), c.app);
  }
  // Cleanup, so that later tests on the shared display find no active window named.
  XDeleteProperty(d, root, active);
  XSync(d, False);
}

TEST(X11Platform, StatusIsSupportedAndTheScreenshotActionWorks) {
  SKIP_WITHOUT_DISPLAY();
  // Its connection is used below to read the screen size the screenshot is compared with.
  TestWindow win(0, 0, 64, 64);
  ASSERT_TRUE(win.ok());
  auto platform = platform::make_x11_platform();
  const auto status = computer::computer_use_status(*platform);
  EXPECT_TRUE(status.supported) << status.reason.value_or("");
  EXPECT_EQ(status.platform, "linux");
  EXPECT_EQ(status.screen_capture_permission, "granted");
  EXPECT_EQ(status.accessibility_permission, "granted");

  morva_runner::protocol::ComputerActionPayload request;
  // The request carries only the action name.
  request.action = "screenshot";
  auto result = computer::perform_action_blocking(*platform, request, [](auto) {});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_TRUE(result->screenshot.has_value());
  const int w = DisplayWidth(win.display(), 0), h = DisplayHeight(win.display(), 0);
  // The capture fitted into the screenshot box, aspect ratio kept.
  const auto box =
      computer::screenshot_size(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
  const auto fitted = platform::fit_within(
      {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)}, {box.width, box.height});
  EXPECT_EQ(result->screenshot->scaled_width_px, fitted.width);
  EXPECT_EQ(result->screenshot->scaled_height_px, fitted.height);
  EXPECT_EQ(result->screenshot->base64.substr(0, 8), "iVBORw0K");  // the PNG signature
}

TEST(X11PlatformWithoutDisplay, EveryOperationFailsWithATextAndNothingIsGranted) {
  const char* saved = std::getenv("DISPLAY");
  // Copied because the pointer from getenv need not stay valid once DISPLAY is unset.
  const std::string restore = saved ? saved : "";
  // Every call below runs while DISPLAY is unset; it is restored only after the last one, and
  // stays unset if it was unset to begin with.
  unsetenv("DISPLAY");
  auto platform = platform::make_x11_platform();
  auto displays = platform->display().displays();
  auto input = platform->create_input();
  const bool capture = platform->screen_capture_permission();
  const bool access = platform->accessibility_permission();
  auto root = platform->accessibility().system_wide();
  const auto status = computer::computer_use_status(*platform);
  if (saved) setenv("DISPLAY", restore.c_str(), 1);

  ASSERT_FALSE(displays.has_value());
  EXPECT_EQ(displays.error(), "cannot open X display: DISPLAY is not set");
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error(), "cannot open X display: DISPLAY is not set");
  EXPECT_FALSE(capture);
  EXPECT_FALSE(access);
  EXPECT_EQ(root, nullptr);
  EXPECT_FALSE(status.supported);
  // The status names display enumeration as the reason it is unsupported.
  EXPECT_EQ(status.reason, "failed to enumerate desktop displays");
}

}  // namespace
