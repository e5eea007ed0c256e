// Helpers for tests on a real X display: a test client with its own
// connection and an override-redirect window that records what arrives.
#pragma once

// clang-format off
// gtest before the X headers, whose None and Bool macros would break it.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
// clang-format on

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "morva_runner/platform/x11.hpp"

namespace x11_test {

namespace platform = morva_runner::platform;

inline bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

#define SKIP_WITHOUT_DISPLAY() \
  if (!x11_test::have_display()) GTEST_SKIP() << "DISPLAY is not set; no X server to test against"

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// An Xvfb started without -noreset resets whenever its last client leaves,
// and refuses connections meanwhile: try again for a moment.
inline Display* open_display() {
  for (int i = 0; i < 40; ++i) {
    if (Display* d = XOpenDisplay(nullptr)) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

// Polls `d` until `done` holds for an event or the time is up; every event
// seen is passed to `done`, mapping changes are applied first.
inline bool wait_for(Display* d, const std::function<bool(const XEvent&)>& done,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
      if (done(ev)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A window on top of everything at a fixed place, painted in four flat
// quadrants (red, green, blue, white), with input focus.
class TestWindow {
 public:
  static constexpr unsigned long kQuadrants[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

  TestWindow(int x, int y, unsigned w, unsigned h) : x_(x), y_(y), w_(w), h_(h) {
    d_.reset(open_display());
    if (!d_) return;
    Display* d = d_.get();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0;
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                       KeyReleaseMask | StructureNotifyMask | PointerMotionMask;
    win_ = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XMapRaised(d, win_);
    wait_for(d, [](const XEvent& ev) { return ev.type == Expose; });
    paint();
    XSetInputFocus(d, win_, RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    drain();
  }

  ~TestWindow() {
    if (!d_) return;
    XDestroyWindow(d_.get(), win_);
    XSync(d_.get(), False);
  }

  [[nodiscard]] bool ok() const { return d_ != nullptr; }
  [[nodiscard]] Display* display() const { return d_.get(); }
  [[nodiscard]] Window window() const { return win_; }
  [[nodiscard]] int x() const { return x_; }
  [[nodiscard]] int y() const { return y_; }
  [[nodiscard]] unsigned width() const { return w_; }
  [[nodiscard]] unsigned height() const { return h_; }

  void paint() {
    Display* d = d_.get();
    GC gc = XCreateGC(d, win_, 0, nullptr);
    const unsigned hw = w_ / 2, hh = h_ / 2;
    for (int q = 0; q < 4; ++q) {
      XSetForeground(d, gc, kQuadrants[q]);
      XFillRectangle(d, win_, gc, (q % 2) * static_cast<int>(hw), (q / 2) * static_cast<int>(hh),
                     hw, hh);
    }
    XFreeGC(d, gc);
    XSync(d, False);
  }

  // Sends every key and button event to this window, whatever else is on
  // the shared display (other tests' windows) and wherever the focus is.
  // Grabs can fail for a moment while an earlier grab is being let go, so
  // they are retried for a while.
  [[nodiscard]] bool grab_input() {
    Display* d = d_.get();
    int keyboard = -1, pointer = -1;
    for (int i = 0; i < 100 && (keyboard != GrabSuccess || pointer != GrabSuccess); ++i) {
      if (keyboard != GrabSuccess) {
        keyboard = XGrabKeyboard(d, win_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
      }
      if (pointer != GrabSuccess) {
        pointer =
            XGrabPointer(d, win_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                         GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
      }
      if (keyboard != GrabSuccess || pointer != GrabSuccess) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    XSync(d, False);
    EXPECT_EQ(keyboard, GrabSuccess) << "keyboard grab";
    EXPECT_EQ(pointer, GrabSuccess) << "pointer grab";
    return keyboard == GrabSuccess && pointer == GrabSuccess;
  }

  // Discards the events received so far.
  void drain() {
    XSync(d_.get(), False);
    while (XPending(d_.get())) {
      XEvent ev;
      XNextEvent(d_.get(), &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  // The button and key events that arrive, until `expected` of them have
  // come or the time is up.
  std::vector<XEvent> collect(std::size_t expected,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    std::vector<XEvent> out;
    wait_for(
        d_.get(),
        [&](const XEvent& ev) {
          if (ev.type == ButtonPress || ev.type == ButtonRelease || ev.type == KeyPress ||
              ev.type == KeyRelease) {
            out.push_back(ev);
          }
          return out.size() >= expected;
        },
        timeout);
    return out;
  }

  void set_property(const char* name, Atom type, int format, const void* data, int count) {
    Display* d = d_.get();
    XChangeProperty(d, win_, XInternAtom(d, name, False), type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), count);
    XSync(d, False);
  }

 private:
  DisplayPtr d_;
  Window win_ = 0;
  int x_, y_;
  unsigned w_, h_;
};

}  // namespace x11_test
