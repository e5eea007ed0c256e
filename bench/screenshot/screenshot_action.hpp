// The whole "screenshot" computer action on $DISPLAY through the X11
// platform: capture, resize, PNG and Base64, plus the desktop snapshot.
// First a window covering the screen is painted with the screen-like test
// image and made the active one, as a window manager would, so that the
// PNG encodes realistic content and the snapshot finds a frontmost
// application as on a real desktop (without one it waits 150 ms in retries).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <expected>
#include <string>
#include <vector>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/executor/platform/x11.hpp"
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

inline std::expected<void, std::string> run_screenshot_action() {
  static const bool active = make_active_window();
  if (!active) return std::unexpected("cannot open the display");
  static const auto platform = morva_runner::executor::platform::make_x11_platform();
  morva_runner::protocol::ComputerActionPayload request;
  request.action = "screenshot";
  auto result = morva_runner::executor::computer::perform_action_blocking(*platform, request);
  if (!result) return std::unexpected(result.error());
  if (!result->screenshot || result->screenshot->base64.empty()) {
    return std::unexpected("the action gave no screenshot");
  }
  return {};
}

}  // namespace bench_screenshot
