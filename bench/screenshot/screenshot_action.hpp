// The whole "screenshot" computer action on $DISPLAY through the X11
// platform: capture, resize, PNG and Base64, plus the desktop snapshot.
// First a window covering the screen is painted with the screen-like test
// image and made the active one, as a window manager would, so that the
// PNG encodes realistic content and the snapshot finds a frontmost
// application as on a real desktop (without one it waits 150 ms in retries).
// With a probe program (the tests' GTK window) the action runs again with
// that window active, so the snapshot reads its focused entry through the
// accessibility bus.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/executor/desktop_context.hpp"
#include "morva_runner/platform/x11.hpp"
#include "screen_image.hpp"

namespace bench_screenshot {

// Keeps its connection, and so the window, open for the whole run.
inline bool make_active_window() {
  static Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  const int screen = DefaultScreen(d);
  const auto width = static_cast<std::uint32_t>(DisplayWidth(d, screen));
  const auto height = static_cast<std::uint32_t>(DisplayHeight(d, screen));
  const Window w = XCreateSimpleWindow(d, root, 0, 0, width, height, 0, 0, 0xFFFFFF);
  const char title[] = "benchmark window";
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(title),
                  sizeof title - 1);
  const long pid = getpid();
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(d, w, ExposureMask);
  XMapWindow(d, w);
  for (XEvent ev; XNextEvent(d, &ev) == 0 && ev.type != Expose;) {
  }
  // The test image as the server's 32-bit BGRX pixels.
  const RgbaImage img = make_screen_image(width, height);
  std::vector<char> bgrx(img.pixels.size());
  for (std::size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = static_cast<char>(img.pixels[i + 2]);
    bgrx[i + 1] = static_cast<char>(img.pixels[i + 1]);
    bgrx[i + 2] = static_cast<char>(img.pixels[i]);
    bgrx[i + 3] = 0;
  }
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, bgrx.data(), width,
                               height, 32, static_cast<int>(width * 4));
  XPutImage(d, w, DefaultGC(d, screen), image, 0, 0, 0, 0, width, height);
  image->data = nullptr;  // owned by the vector
  XDestroyImage(image);
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
  XSync(d, False);
  return true;
}

// Starts the probe, which stays up for the whole run (its input is never
// closed), and makes its window the active one with the entry focused.
inline std::expected<void, std::string> make_probe_active(const char* probe) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return std::unexpected("cannot make pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(probe), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, probe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  if (rc != 0) return std::unexpected(std::string("cannot start ") + probe);
  FILE* from = fdopen(out[0], "r");
  char line[64] = {};
  if (!from || !std::fgets(line, sizeof line, from) || std::string(line).rfind("ready ", 0) != 0) {
    return std::unexpected("the probe did not come up");
  }
  const Window w = std::stoul(line + 6);
  const char focus[] = "focus entry\n";
  if (write(in[1], focus, sizeof focus - 1) != sizeof focus - 1 ||
      !std::fgets(line, sizeof line, from)) {
    return std::unexpected("the probe does not answer");
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::unexpected("cannot open the display");
  XRaiseWindow(d, w);
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW,
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
  XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  return {};
}

inline morva_runner::platform::ComputerPlatform& bench_platform() {
  static const auto platform = morva_runner::platform::make_x11_platform();
  return *platform;
}

// Waits until the snapshot names the probe's focused entry.
inline std::expected<void, std::string> wait_for_focused_element() {
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    const auto s = morva_runner::executor::desktop_context::accessibility::capture(
        bench_platform().accessibility(), [](auto) {});
    if (s.focused_element && s.capabilities.focused_element == "full") return {};
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected("the snapshot found no focused element on the accessibility bus");
}

inline bool ensure_active_window() {
  static const bool active = make_active_window();
  return active;
}

inline std::expected<void, std::string> run_screenshot_action() {
  if (!ensure_active_window()) return std::unexpected("cannot open the display");
  auto& platform = bench_platform();
  morva_runner::protocol::ComputerActionPayload request;
  request.action = "screenshot";
  auto result = morva_runner::executor::computer::perform_action_blocking(platform, request);
  if (!result) return std::unexpected(result.error());
  if (!result->screenshot || result->screenshot->base64.empty()) {
    return std::unexpected("the action gave no screenshot");
  }
  return {};
}

}  // namespace bench_screenshot
