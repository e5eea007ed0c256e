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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <thread>
#include <vector>

#include "morva_runner/executor/computer.hpp"
#include "morva_runner/executor/computer/screens.hpp"
#include "morva_runner/executor/desktop_context.hpp"
#include "morva_runner/platform/image.hpp"
#include "morva_runner/platform/x11.hpp"
#include "morva_runner/util/base64.hpp"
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

// The action's steps one after the other, as the action runs them, each
// timed apart; then the action with a sleeper that does not sleep (the
// snapshot's pauses between its reads left out). Prints "step: median ms".
inline std::expected<void, std::string> print_stages(int runs) {
  namespace computer = morva_runner::executor::computer;
  namespace platform = morva_runner::platform;
  if (!ensure_active_window()) return std::unexpected("cannot open the display");
  auto& p = bench_platform();
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<const char*, std::vector<double>>> steps;
  const auto timed = [&](std::size_t i, const char* name, auto fn) {
    if (steps.size() <= i) steps.emplace_back(name, std::vector<double>{});
    const auto t0 = Clock::now();
    auto r = fn();
    steps[i].second.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return r;
  };
  for (int run = 0; run < runs; ++run) {
    auto input = timed(0, "create_input", [&] { return p.create_input(); });
    auto screens = timed(1, "list_screens", [&] { return computer::list_screens(p.display()); });
    if (!screens) return std::unexpected(screens.error());
    auto target = timed(2, "choose_target", [&] {
      return computer::choose_target(*screens, std::nullopt, input ? input->get() : nullptr);
    });
    if (!target) return std::unexpected(target.error());
    auto image = timed(3, "capture", [&] { return p.display().capture(target->screen); });
    if (!image) return std::unexpected(image.error());
    const auto size = computer::screenshot_size(*target);
    auto small = timed(4, "resize", [&] {
      return platform::resize_to_fit(*image, {size.width, size.height});
    });
    if (!small) return std::unexpected(small.error());
    auto png = timed(5, "png", [&] { return platform::encode_png(*small); });
    if (!png) return std::unexpected(png.error());
    auto b64 = timed(6, "base64 and data url", [&] {
      auto text = morva_runner::util::base64_encode(
          std::string_view{reinterpret_cast<const char*>(png->data()), png->size()});
      return "data:image/png;base64," + text;
    });
    (void)timed(7, "cursor", [&] {
      return input && *input
                 ? computer::current_cursor_position_in_screenshot(**input, *target)
                 : std::expected<std::optional<morva_runner::protocol::Point>, std::string>{};
    });
    (void)timed(8, "snapshot (no pauses)", [&] {
      return morva_runner::executor::desktop_context::accessibility::capture(p.accessibility(),
                                                                             [](auto) {});
    });
    (void)timed(9, "drop input", [&] {
      input = std::unexpected(std::string());
      return 0;
    });
    morva_runner::protocol::ComputerActionPayload request;
    request.action = "screenshot";
    (void)timed(10, "whole action, no pauses",
                [&] { return computer::perform_action_blocking(p, request, [](auto) {}); });
    (void)timed(11, "whole action", [&] { return computer::perform_action_blocking(p, request); });
  }
  for (auto& [name, t] : steps) {
    std::sort(t.begin(), t.end());
    std::printf("%s: %.2f (min %.2f, max %.2f)\n", name, t[t.size() / 2], t.front(), t.back());
  }
  return {};
}

}  // namespace bench_screenshot
