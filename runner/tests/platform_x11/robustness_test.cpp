/*
 * Checks that the X11 platform turns a lost server, a server without the MIT-SHM extension and X
 * errors about a destroyed window into failed results rather than an exit. PrivateXvfb starts its
 * own Xvfb on a free display number, so one test can kill it without touching the shared display.
 * It waits until the server accepts a connection, and it terminates and reaps the server on kill
 * or destruction. Tests that need one skip when it cannot be started.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "x11_fixture.hpp"

// Handed to posix_spawnp so Xvfb inherits this process's environment.
extern char** environ;

namespace {

using namespace x11_test;

// A private X server of our own, so that it can be killed mid-use.
class PrivateXvfb {
 public:
  explicit PrivateXvfb(std::vector<std::string> extra = {}) {
    // Display numbers 60 to 79 are scanned; any number with a lock file or socket is taken as in
    // use.
    for (int n = 60; n < 80; ++n) {
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) {
        continue;
      }
      name_ = ":" + std::to_string(n);
      std::string screen = "640x480x24";
      // -nolisten tcp keeps the server to its local socket, and -noreset stops it resetting when
      // its last client leaves; extra arguments are appended after these.
      std::vector<const char*> argv = {"Xvfb",         name_.c_str(), "-screen", "0",
                                       screen.c_str(), "-nolisten",   "tcp",     "-noreset"};
      for (const auto& e : extra) argv.push_back(e.c_str());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      // The server's stdout and stderr are discarded so its logging does not mix with the test
      // output.
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      const int rc =
          posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv.data()), environ);
      posix_spawn_file_actions_destroy(&fa);
      // Only the first free number is tried; if the spawn fails, pid_ stays -1 and running()
      // reports false.
      if (rc != 0) {
        pid_ = -1;
        return;
      }
      // Up to 100 attempts 50 ms apart, about five seconds, before the server is given up on.
      for (int i = 0; i < 100; ++i) {
        if (Display* d = XOpenDisplay(name_.c_str())) {
          XCloseDisplay(d);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // A server that never accepted a connection is stopped, which leaves running() false.
      kill();
      return;
    }
  }
  ~PrivateXvfb() { kill(); }

  void kill() {
    // Setting pid_ to -1 after waitpid makes repeated calls, including the one in the destructor,
    // do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // it closes every connection and removes its lock file
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST(X11Robustness, ALostServerGivesErrorsNotAnExit) {
  PrivateXvfb server;
  if (!server.running()) GTEST_SKIP() << "cannot start a private Xvfb";
  auto platform = platform::make_x11_platform(server.name());
  auto displays = platform->display().displays();
  ASSERT_TRUE(displays.has_value()) << displays.error();
  // Capture works while the server is alive, so the failures below come from the kill and nothing
  // else.
  ASSERT_TRUE(platform->display().capture(displays->front()).has_value());
  auto input = platform->create_input();
  ASSERT_TRUE(input.has_value()) << input.error();

  server.kill();
  // Each of these meets a dead connection; none may end the process.
  EXPECT_FALSE(platform->display().capture(displays->front()).has_value());
  EXPECT_FALSE((*input)->pointer_position().has_value());
  EXPECT_FALSE((*input)->click_button(platform::MouseButton::left).has_value());
  EXPECT_FALSE(platform->accessibility().frontmost_application().has_value());
  // Destroying the facility on the dead connection must not end the process either.
  input->reset();
  auto again = platform->display().displays();
  ASSERT_FALSE(again.has_value());
  // A fresh attempt to connect fails, and the message quotes the display name.
  EXPECT_EQ(again.error(), "cannot open X display \"" + server.name() + "\"");
}

TEST(X11Robustness, CaptureWorksWithoutSharedMemory) {
  // Starting Xvfb with MIT-SHM disabled makes capture take a path without shared memory.
  PrivateXvfb server({"-extension", "MIT-SHM"});
  if (!server.running()) GTEST_SKIP() << "cannot start a private Xvfb";
  DisplayPtr own(XOpenDisplay(server.name().c_str()));
  ASSERT_NE(own, nullptr);
  Display* d = own.get();
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, 0x336699);
  // Fills the whole 640x480 root with one colour, so any pixel can be checked against it.
  XFillRectangle(d, DefaultRootWindow(d), gc, 0, 0, 640, 480);
  XFreeGC(d, gc);
  XSync(d, False);

  auto platform = platform::make_x11_platform(server.name());
  auto displays = platform->display().displays();
  ASSERT_TRUE(displays.has_value()) << displays.error();
  auto image = platform->display().capture(displays->front());
  ASSERT_TRUE(image.has_value()) << image.error();
  ASSERT_EQ(image->width, 640u);
  ASSERT_EQ(image->height, 480u);
  // The pixels are expected as R, G, B, A bytes with full alpha.
  const std::uint8_t expected[4] = {0x33, 0x66, 0x99, 0xFF};
  for (std::size_t at :
       {std::size_t{0}, image->pixels.size() / 2 / 4 * 4, image->pixels.size() - 4}) {
    EXPECT_TRUE(std::equal(expected, expected + 4, image->pixels.begin() + static_cast<long>(at)))
        << "pixel at byte " << at;
  }
}

TEST(X11Robustness, XErrorsOnAVanishedWindowAreNotFatal) {
  SKIP_WITHOUT_DISPLAY();
  DisplayPtr own(open_display());
  ASSERT_NE(own, nullptr);
  Display* d = own.get();
  // The window is never mapped; only its id is needed, to be named active and then destroyed.
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 50, 50, 0, 0, 0);
  auto platform = platform::make_x11_platform();
  auto& ax = platform->accessibility();
  auto root = ax.system_wide();
  ASSERT_NE(root, nullptr);
  // The active window names a window that is then destroyed: every read of
  // it fails with BadWindow, which Xlib's default handler would exit on.
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
  XSync(d, False);
  auto app = ax.attribute(*root, "AXFocusedApplication");
  ASSERT_TRUE(app.has_value());
  // attribute returns a variant; the front application has to come back as an element.
  auto* app_element = std::get_if<platform::ElementPtr>(&*app);
  ASSERT_NE(app_element, nullptr);
  auto window = ax.attribute(**app_element, "AXFocusedWindow");
  ASSERT_TRUE(window.has_value());
  // The window is destroyed only after its element has been obtained, so reads through that
  // element now meet BadWindow.
  XDestroyWindow(d, w);
  XSync(d, False);
  auto* window_element = std::get_if<platform::ElementPtr>(&*window);
  ASSERT_NE(window_element, nullptr);
  EXPECT_FALSE(ax.attribute(**window_element, "AXTitle").has_value());
  EXPECT_FALSE(ax.attribute(**window_element, "AXPosition").has_value());
  EXPECT_FALSE(ax.element_pid(**app_element).has_value());
  // A fresh lookup of the front application through the root fails too.
  EXPECT_FALSE(ax.attribute(*root, "AXFocusedApplication").has_value());
  // Cleanup, so that later tests do not find the destroyed window named active.
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
  XSync(d, False);
}

}  // namespace
