// The shell's window under a real window manager: the window from its
// settings, the overlay title bar, the drag region, full screen, navigation
// and the page-made images, menus and status-bar icons.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "session.hpp"

// Xlib's macros (None, Bool, Status) must come after the libraries above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One X connection for the test's queries.
class X {
 public:
  // Opens a connection of its own to the named display; the destructor closes it only when the
  // open succeeded.
  explicit X(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~X() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  // Copies are deleted because each copy's destructor would close the same display again.
  X(const X&) = delete;
  X& operator=(const X&) = delete;
  [[nodiscard]] Display* dpy() const { return dpy_; }
  // Passing False for only_if_exists makes the server create the atom if it is new, so the lookup
  // never yields None for an unknown name; each call is one round trip.
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  // Reads a list-valued property of the given type and copies it out before freeing Xlib's buffer;
  // the result is empty when the read fails or no data comes back.
  std::vector<unsigned long> cardinals(Window w, const char* property, Atom type) const {
    Atom actual;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    // Offset 0 and length 1024 are in 32-bit units, so at most 1024 items are read.
    if (XGetWindowProperty(dpy_, w, atom(property), 0, 1024, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data) {
      // For format-32 properties Xlib hands the items back as an array of long, even where long is
      // 64 bits, which is why the buffer is read as unsigned long.
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
      XFree(data);
    }
    return out;
  }

  // The managed window with this name, from the window manager's client list.
  std::optional<Window> client(const std::string& name) const {
    // Walks the window manager's _NET_CLIENT_LIST on the root and compares each WM_NAME exactly;
    // windows with no name are skipped and the first match wins.
    for (auto w : cardinals(DefaultRootWindow(dpy_), "_NET_CLIENT_LIST", XA_WINDOW)) {
      char* title = nullptr;
      if (XFetchName(dpy_, w, &title) && title) {
        bool match = name == title;
        XFree(title);
        if (match) return w;
      }
    }
    return std::nullopt;
  }

  // Joins the names of the window's state atoms with spaces, for failure messages; an atom whose
  // name cannot be fetched shows as "?".
  std::string states(Window w) const {
    std::string out;
    for (auto a : cardinals(w, "_NET_WM_STATE", XA_ATOM)) {
      char* name = XGetAtomName(dpy_, a);
      out += std::string(name ? name : "?") + " ";
      if (name) XFree(name);
    }
    return out;
  }

  // True when the state atom is in the window's _NET_WM_STATE list; the atom is interned again for
  // each entry compared.
  bool has_state(Window w, const char* state) const {
    for (auto a : cardinals(w, "_NET_WM_STATE", XA_ATOM))
      if (a == atom(state)) return true;
    return false;
  }

  // Asks the window manager to add or remove a state, as a pager would.
  void set_state(Window w, const char* state, bool on) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_WM_STATE");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = on ? 1 : 0;
    ev.xclient.data.l[1] = static_cast<long>(atom(state));
    ev.xclient.data.l[3] = 1;
    // Sending to the root with the substructure masks is what lets the window manager receive the
    // request instead of the client window.
    XSendEvent(dpy_, DefaultRootWindow(dpy_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    // Flushes so the request leaves now; the callers poll for its effect.
    XFlush(dpy_);
  }

  // A rectangle in root coordinates.
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The window's visible part on the root: its area less GTK's frame extents.
  Box visible(Window w) const {
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, w, &attrs);
    int x = 0, y = 0;
    Window child;
    // Translates the window's origin to root coordinates and insets it by the frame extents; for
    // example a window at (100, 50) of 1320 x 840 with extents 20, 20, 20, 20 gives {120, 70,
    // 1280, 800}.
    XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    auto e = extents(w);
    return {x + e[0], y + e[2], attrs.width - e[0] - e[1], attrs.height - e[2] - e[3]};
  }
  // left, right, top, bottom
  std::array<int, 4> extents(Window w) const {
    // Values missing from _GTK_FRAME_EXTENTS stay 0, so a window without the property counts as
    // all visible.
    auto v = cardinals(w, "_GTK_FRAME_EXTENTS", XA_CARDINAL);
    std::array<int, 4> out{};
    for (std::size_t i = 0; i < 4 && i < v.size(); ++i) out[i] = static_cast<int>(v[i]);
    return out;
  }

 private:
  Display* dpy_;
};

// last keeps the newest value for each name; all keeps every line in file order, so repeated names
// such as "step" can be searched.
struct Reports {
  std::map<std::string, Json> last;
  std::vector<std::pair<std::string, Json>> all;
};

// Splits each line at its first colon, so a name holds no colon while the JSON may; lines without
// a colon are skipped.
Reports read_reports(const fs::path& file) {
  Reports r;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Parsing without exceptions turns a half-written or bad line into a discarded value instead
    // of throwing while the host is still appending.
    auto value = Json::parse(line.substr(colon + 1), nullptr, false);
    r.last[line.substr(0, colon)] = value;
    r.all.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

// Xvfb at 1920 x 1080 with openbox and the window host.
class ShellWindowTest : public ::testing::Test {
 protected:
  // Extra environment for the host (set before SetUp runs).
  std::vector<std::string> host_env;
  // Declared before the paths below, which are initialised from s.dir(); members are destroyed in
  // reverse order, so host goes before wm and both before s.
  Session s{"1920x1080x24"};
  std::optional<Child> wm;
  std::optional<Child> host;
  fs::path report_file = s.dir() / "reports.txt";
  fs::path step_file = s.dir() / "step.txt";
  fs::path image_file = s.dir() / "image.png";

  // The steps run in order: write the image the page loads, start openbox, wait for it, start the
  // host with the report, step and image paths, then wait for the page's "ready".
  void SetUp() override {
    SKIP_WITHOUT_DISPLAY();
    // 40 x 30 pixels, all 0x3366CC, which the image checks later read back as a 40 x 30 image
    // whose first pixel is [51, 102, 204, 255].
    Shot picture{40, 30, std::vector<std::uint32_t>(40 * 30, 0x3366CC)};
    s.save_png(picture, image_file);
    wm.emplace(s.start({"openbox", "--sm-disable"}, "openbox.log"));
    X x(s.display());
    // An EWMH window manager sets _NET_SUPPORTING_WM_CHECK on the root once it runs; a fatal
    // failure here keeps the test body from running.
    ASSERT_TRUE(eventually(
        [&] {
          return !x.cardinals(DefaultRootWindow(x.dpy()), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)
                      .empty();
        },
        20s))
        << "openbox did not start";
    auto env = s.env();
    env.push_back("MORVA_E2E_REPORT=" + report_file.string());
    env.push_back("MORVA_E2E_STEP=" + step_file.string());
    env.push_back("MORVA_E2E_IMAGE=" + image_file.string());
    // host_env comes last, so a subclass that fills it before calling this SetUp adds its settings
    // to the host's environment.
    env.insert(env.end(), host_env.begin(), host_env.end());
    host.emplace(std::vector<std::string>{MORVA_WINDOW_HOST_BINARY}, env, s.dir() / "host.log");
    ASSERT_TRUE(wait_report("ready", 90s)) << s.host_log() << dump_reports();
  }

  // Polls until the named report or a "failed" report shows up; returns true only if that happened
  // in time and no "failed" report is present, so both together count as a failure.
  bool wait_report(const std::string& name, std::chrono::milliseconds timeout) {
    return eventually(
               [&] {
                 auto r = read_reports(report_file);
                 return r.last.contains(name) || r.last.contains("failed");
               },
               timeout) &&
           !read_reports(report_file).last.contains("failed");
  }
  // operator[] on the freshly read map inserts null for a name never reported, so a missing report
  // reads as null JSON.
  Json report(const std::string& name) { return read_reports(report_file).last[name]; }
  // The raw report file, appended to failure messages.
  std::string dump_reports() {
    std::ifstream in(report_file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sets the page's next step and waits until the page has run it.
  void step(const std::string& name) {
    // Truncates and rewrites the step file, whose content the host's e2e_step command hands to the
    // page.
    std::ofstream(step_file) << name;
    ASSERT_TRUE(eventually(
        [&] {
          // Searches every report rather than the newest, so a "step" report carrying this name
          // from earlier already ends the wait.
          for (const auto& [n, v] : read_reports(report_file).all)
            if (n == "step" && v == name) return true;
          return false;
        },
        20s))
        << "the page did not run " << name << "\n"
        << dump_reports();
  }
  // Polls the client list for up to 10 s; with no match it records a non-fatal failure and returns
  // 0, which the callers assert against.
  Window main_window(const X& x, const std::string& title = "Morva") {
    std::optional<Window> w;
    eventually([&] { return (w = x.client(title)).has_value(); }, 10s);
    if (!w) ADD_FAILURE() << "no window titled " << title;
    return w.value_or(0);
  }
  // Runs xdotool with the given arguments through the session.
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    s.run(argv);
  }
};

// Compares the three low bytes of 0xRRGGBB values one by one and ignores the top byte; for example
// 0x32628C against 0x306090 differs by 2, 2 and 4, so it is near.
bool near(std::uint32_t pixel, std::uint32_t want, int tolerance = 12) {
  for (int shift : {0, 8, 16}) {
    int a = static_cast<int>((pixel >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
    if (std::abs(a - b) > tolerance) return false;
  }
  return true;
}

TEST_F(ShellWindowTest, OpensCentredWithItsSizeLimitsAndOverlayTitleBar) {
  X x(s.display());
  Window w = main_window(x);
  ASSERT_NE(w, 0u);
  auto box = x.visible(w);
  // Without a compositor GTK draws its resize edges as a solid frame inside
  // the window: the page's area is what the page reports.
  auto inner = report("window")["innerPosition"];
  // left and top are the page's offset inside the visible box, from the position the page reported
  // at start-up.
  const int left = inner["x"].get<int>() - box.x, top = inner["y"].get<int>() - box.y;
  // Whatever the visible box has beyond the page's 1280 x 800 is the drawn frame; a visible width
  // of 1290 gives frame_w 10, within the 12 allowed.
  const int frame_w = box.width - 1280, frame_h = box.height - 800;
  EXPECT_EQ(top, 0) << "the page starts below the window's top edge";
  EXPECT_GE(left, 0);
  EXPECT_LE(frame_w, 12);
  EXPECT_LE(frame_h, 12);
  EXPECT_EQ(report("window")["innerSize"], Json::parse(R"({"width":1280,"height":800})"));
  // Within one pixel of the centre of the 1920 x 1080 screen, (960, 540).
  EXPECT_NEAR(box.x + box.width / 2, 960, 1);
  EXPECT_NEAR(box.y + box.height / 2, 540, 1);
  EXPECT_FALSE(x.has_state(w, "_NET_WM_STATE_FULLSCREEN"));
  EXPECT_FALSE(x.has_state(w, "_NET_WM_STATE_ABOVE"));

  // The hints cover the frame extents around the visible window.
  XSizeHints hints{};
  long supplied = 0;
  // The minimum-size hint counts the frame extents and the drawn frame, so subtracting both must
  // leave the 900 x 600 from the settings; for example 940 less 15 and 15 less 10 is 900.
  ASSERT_TRUE(XGetWMNormalHints(x.dpy(), w, &hints, &supplied));
  auto e = x.extents(w);
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width - e[0] - e[1] - frame_w, 900);
  EXPECT_EQ(hints.min_height - e[2] - e[3] - frame_h, 600);
  // The settings give no maximum, so no maximum-size hint is set.
  EXPECT_FALSE(hints.flags & PMaxSize);

  // The page reaches the top edge; the buttons sit at (16, 22) over it.
  Shot shot;
  // Reads the row-major capture at an offset from the page's top-left corner on the screen.
  auto at = [&](int dx, int dy) {
    return shot.pixels[static_cast<std::size_t>(box.y + top + dy) * shot.width + box.x + left + dx];
  };
  const std::uint32_t bar = 0x306090;
  // The web view paints a little after the page has run.
  eventually(
      [&] {
        shot = s.capture();
        // Waits until the page body and the top bar are both painted; the result is not checked
        // because the spot checks below report any failure.
        return near(at(640, 300), 0x204060) && near(at(640, 0), bar);
      },
      30s);
  struct Spot {
    const char* what;
    int dx, dy;
    std::uint32_t colour;
  };
  // The button spots sit 20 pixels apart near the (16, 22) traffic-light position from the host's
  // settings; the first four spots check the bar around and left of them.
  const std::vector<Spot> spots = {
      {"top edge", 640, 0, bar},
      {"top edge, left", 300, 0, bar},
      {"left of the buttons", 13, 28, bar},
      {"above the buttons", 22, 19, bar},
      {"close", 22, 28, 0xFF5F57},
      {"minimise", 42, 28, 0xFEBC2E},
      {"maximise", 62, 28, 0x28C840},
      {"page under the bar", 640, 300, 0x204060},
  };
  for (const auto& spot : spots) {
    SCOPED_TRACE(spot.what);
    EXPECT_TRUE(near(at(spot.dx, spot.dy), spot.colour))
        << std::hex << at(spot.dx, spot.dy) << " instead of " << spot.colour;
  }
  // Keeps the capture only when a check above failed.
  if (HasFailure()) s.save_png(shot, s.dir() / "overlay.png");

  // Smaller than the minimum is refused; larger than the screen is not.
  XResizeWindow(x.dpy(), w, 500, 300);
  XFlush(x.dpy());
  // The window manager holds the window at the minimum, so the visible box becomes 900 x 600 plus
  // the frame.
  EXPECT_TRUE(eventually(
      [&] {
        auto b = x.visible(w);
        return b.width == 900 + frame_w && b.height == 600 + frame_h;
      },
      10s))
      << x.visible(w).width << " x " << x.visible(w).height;
  // Asks for a 2400 x 1500 page, wider than the 1920 screen; with no maximum hint the width is
  // granted.
  XResizeWindow(x.dpy(), w, 2400 + e[0] + e[1] + frame_w, 1500 + e[2] + e[3] + frame_h);
  XFlush(x.dpy());
  EXPECT_TRUE(eventually([&] { return x.visible(w).width == 2400 + frame_w; }, 10s))
      << x.visible(w).width << " x " << x.visible(w).height;
}

// Checks only what the page reported at start-up; no X queries are made.
TEST_F(ShellWindowTest, PageQueriesAndResourcesRoundTrip) {
  auto win = report("window");
  EXPECT_EQ(report("members"),
            Json::parse(R"(["image","menu","tray","webview","webviewWindow","window"])"));
  EXPECT_EQ(win["title"], "Morva");
  EXPECT_EQ(win["isFullscreen"], false);
  EXPECT_EQ(win["isAlwaysOnTop"], false);
  EXPECT_EQ(win["isMaximized"], false);
  for (const char* flag : {"isResizable", "isMaximizable", "isMinimizable", "isClosable",
                           "isDecorated", "isVisible", "isEnabled"}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(win[flag], true);
  }
  EXPECT_EQ(win["scaleFactor"], 1.0);
  EXPECT_EQ(win["innerSize"], Json::parse(R"({"width":1280,"height":800})"));
  EXPECT_EQ(win["theme"], "light");
  EXPECT_EQ(win["all"], Json::parse(R"(["main"])"));
  // Compared key by key, so extra fields in the page's monitor objects do not fail the test.
  const Json screen = Json::parse(
      R"({"position":{"x":0,"y":0},"scaleFactor":1.0,"size":{"height":1080,"width":1920}})");
  for (const char* key : {"primary", "currentMonitor", "fromPoint"}) {
    SCOPED_TRACE(key);
    for (const auto& [k, v] : screen.items()) EXPECT_EQ(win[key][k], v) << k;
  }
  EXPECT_EQ(win["monitors"].size(), 1u);
  EXPECT_TRUE(win["outside"].is_null());
  EXPECT_TRUE(win["cursor"].contains("x"));
  EXPECT_EQ(win["webviews"], Json::parse(R"([{"windowLabel":"main","label":"main"}])"));
  EXPECT_EQ(win["webviewPosition"], Json::parse(R"({"x":0,"y":0})"));
  EXPECT_EQ(win["webviewSize"], Json::parse(R"({"width":1280,"height":800})"));
  EXPECT_EQ(win["byLabel"], true);
  EXPECT_EQ(win["otherLabel"]["error"], "window \"other\" not found");
  EXPECT_EQ(win["badLabel"]["error"], "invalid args `label` for command `title`: expected a text");

  auto image = report("image");
  EXPECT_EQ(image["fromBytes"], Json::parse(R"({"width":40,"height":30})"));
  // The page loads the same PNG once through "/icon.png" and once through the path from
  // /config.json, so both reads must agree.
  EXPECT_EQ(image["fromPath"], image["fromBytes"]);
  EXPECT_EQ(image["samePixels"], true);
  EXPECT_EQ(image["firstPixel"], Json::parse("[51,102,204,255]"));
  EXPECT_EQ(image["raw"], Json::parse(R"({"width":2,"height":1})"));
  EXPECT_EQ(image["rawRgba"], Json::parse("[255,0,0,255,0,255,0,128]"));
  EXPECT_EQ(image["shortRgba"]["ok"], false);
  EXPECT_TRUE(image["missingFile"]["error"].get<std::string>().starts_with(
      "failed to read the image /nonexistent/image.png: "));
  EXPECT_TRUE(image["garbage"]["error"].get<std::string>().starts_with("failed to decode"));
  EXPECT_EQ(image["close"]["ok"], true);
  EXPECT_EQ(image["afterClose"]["ok"], false);

  auto menu = report("menu");
  // Asserted so the indexed loop below never reads past the items.
  ASSERT_EQ(menu["items"].size(), 4u) << menu["items"];
  const std::vector<std::pair<std::string, std::string>> items = {{"morva-menu-", "Predefined"},
                                                                  {"hello", "MenuItem"},
                                                                  {"more", "Submenu"},
                                                                  {"morva-menu-", "Predefined"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    // Only the prefix of the ids starting with "morva-menu-" is compared.
    EXPECT_TRUE(menu["items"][i][0].get<std::string>().starts_with(items[i].first));
    EXPECT_EQ(menu["items"][i][1], items[i].second);
  }
  EXPECT_EQ(menu["text"], "Hi");
  EXPECT_EQ(menu["enabled"], false);
  EXPECT_EQ(menu["checked"], false);
  EXPECT_EQ(menu["copyText"], "Copy");
  EXPECT_EQ(menu["nested"], true);
  EXPECT_TRUE(menu["missing"].is_null());
  EXPECT_EQ(menu["removedAt"], "Predefined");
  EXPECT_EQ(menu["loop"]["ok"], false);
  EXPECT_EQ(menu["remove"]["ok"], true);
  EXPECT_EQ(menu["afterRemove"], Json::parse(R"(["hello","more"])"));
  EXPECT_TRUE(menu["outOfRange"].is_null());
  EXPECT_EQ(menu["defaultMenu"], Json::parse(R"(["Submenu","Submenu","Submenu","Submenu"])"));
  EXPECT_EQ(menu["appMenu"]["ok"], true);
  EXPECT_EQ(menu["help"]["ok"], true);
  EXPECT_EQ(menu["badKind"]["error"], "invalid args `kind` for command `new`: unknown kind Bogus");
  EXPECT_EQ(menu["noItem"]["error"], "menu item resource 99999 not found");

  auto tray = report("tray");
  EXPECT_EQ(tray["id"], "page-tray");
  EXPECT_EQ(tray["byId"], true);
  EXPECT_TRUE(tray["unknown"].is_null());
  EXPECT_EQ(tray["setters"]["ok"], true) << tray["setters"];
  EXPECT_EQ(tray["badIcon"]["ok"], false);
  EXPECT_EQ(tray["badMenu"]["ok"], false);
  EXPECT_TRUE(tray["afterRemove"].is_null());
  EXPECT_EQ(tray["setAfterRemove"]["ok"], false);
  EXPECT_TRUE(tray["generatedId"].get<std::string>().starts_with("morva-tray-"));
  EXPECT_EQ(tray["closed"]["ok"], true);
}

TEST_F(ShellWindowTest, DragRegionMovesAndFullScreenIsFollowed) {
  X x(s.display());
  Window w = main_window(x);
  ASSERT_NE(w, 0u);
  const auto start = x.visible(w);
  // A point 600 pixels in and 15 down from the visible box's top-left, where the drag starts.
  const int px = start.x + 600, py = start.y + 15;
  xdotool({"mousemove", std::to_string(px), std::to_string(py)});
  xdotool({"mousedown", "1"});
  // The move starts once the page has seen the press and a motion.
  int jitter = 0;
  const bool moved = eventually(
      [&] {
        jitter = (jitter + 1) % 20;
        xdotool({"mousemove", std::to_string(px + 150 + jitter), std::to_string(py + 100)});
        return x.visible(w).x != start.x;
      },
      15s);
  // The last move goes to exactly (+150, +100) before the release, which is the offset expected
  // below.
  xdotool({"mousemove", std::to_string(px + 150), std::to_string(py + 100)});
  xdotool({"mouseup", "1"});
  // Asserted only after the release, so a failure never leaves the button held.
  ASSERT_TRUE(moved) << "presses seen: " << report("presses").dump() << "\n" << s.host_log();
  EXPECT_TRUE(eventually(
      [&] {
        auto now = x.visible(w);
        return now.x == start.x + 150 && now.y == start.y + 100;
      },
      10s))
      << x.visible(w).x - start.x << ", " << x.visible(w).y - start.y;

  // The page is told to watch first, so it reports the change made next.
  step("watch-fullscreen");
  // Kept to check that the window returns here after full screen.
  const auto placed = x.visible(w);
  x.set_state(w, "_NET_WM_STATE_FULLSCREEN", true);
  EXPECT_TRUE(eventually([&] { return report("fullscreen") == true; }, 15s)) << dump_reports();
  EXPECT_TRUE(x.has_state(w, "_NET_WM_STATE_FULLSCREEN"));
  // Full screen has no title bar: the three buttons are gone from the
  // corner, and come back with the window.
  const auto pixel = [&](const Shot& shot, int px, int py) {
    return shot.pixels[static_cast<std::size_t>(py) * shot.width + px];
  };
  // In full screen the window starts at the screen's corner, so the button spots at (22, 28) and
  // onward must show the bar colour.
  for (int dx : {22, 42, 62})
    EXPECT_TRUE(eventually([&] { return near(pixel(s.capture(), dx, 28), 0x306090); }, 15s))
        << "a window button at " << dx << " in full screen";
  x.set_state(w, "_NET_WM_STATE_FULLSCREEN", false);
  EXPECT_TRUE(eventually([&] { return report("fullscreen") == false; }, 15s)) << dump_reports();

  // A double press on the region maximises; it must land on the title bar,
  // so first the window is back where it was before the full screen.
  EXPECT_TRUE(eventually(
      [&] {
        auto now = x.visible(w);
        return now.x == placed.x && now.y == placed.y && now.width == placed.width &&
               now.height == placed.height;
      },
      15s));
  EXPECT_TRUE(eventually(
      [&] {
        // The page's corner, where it was before the drag, moved with the window.
        const auto inner = report("window")["innerPosition"];
        // The page's offset inside the box at start-up, added to the restored position plus the
        // close spot; start.x 320, inner x 325 and placed.x 470 give 497.
        const int cx = placed.x + inner["x"].get<int>() - start.x + 22;
        const int cy = placed.y + inner["y"].get<int>() - start.y + 28;
        return near(pixel(s.capture(), cx, cy), 0xFF5F57);
      },
      15s))
      << "the close button is back";
  xdotool({"mousemove", std::to_string(placed.x + 600), std::to_string(placed.y + 15)});
  // Two clicks 60 ms apart on the drag region at the restored place.
  xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
  EXPECT_TRUE(eventually([&] { return x.has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"); }, 15s))
      << "presses seen: " << report("presses").dump() << "\nstates: " << x.states(w) << "\n"
      << s.host_log();
}

TEST_F(ShellWindowTest, NavigationLeavesForTheOpenerAndMenusShowOverThePage) {
  step("nav-https");
  // Each step makes the page navigate, and the session is waited on to record the opened address.
  EXPECT_TRUE(s.wait_for_opened("1|https://127.0.0.1:65530/away", 15s)) << s.host_log();
  step("nav-link");
  EXPECT_TRUE(s.wait_for_opened("1|http://127.0.0.1:65530/link", 15s)) << s.host_log();
  step("nav-mailto");
  EXPECT_TRUE(s.wait_for_opened("1|mailto:someone@example.com", 15s)) << s.host_log();
  step("nav-file");
  // "nav-file" has no wait of its own; the loop over the opened lines below checks that no file
  // address came out.
  step("nav-other");
  EXPECT_TRUE(s.wait_for_log("dropped a navigation to x-unknown:somewhere", 15s)) << s.host_log();
  // New windows: a script gets none; a click on a link for one opens the browser.
  step("nav-popup");
  EXPECT_EQ(report("popup"), true);
  auto inner = report("window")["innerPosition"];
  // The link's place on the page, relative to the page's start-up position.
  xdotool({"mousemove", std::to_string(inner["x"].get<int>() + 110),
           std::to_string(inner["y"].get<int>() + 212), "click", "1"});
  EXPECT_TRUE(s.wait_for_opened("1|https://127.0.0.1:65530/popup", 15s)) << s.host_log();
  step("nav-check");
  auto after = report("after-nav");
  // After every navigation the page is still on its own origin and the host command bridge still
  // answers.
  EXPECT_EQ(after["href"], "morva://localhost/index.html");
  EXPECT_EQ(after["bridge"], Json::parse(R"({"ok":true,"value":"Morva"})"));
  for (const auto& line : s.opened()) {
    EXPECT_FALSE(line.contains("file:")) << line;
    EXPECT_FALSE(line.contains("script-popup")) << line;
  }

  // A page-made menu shows over the page and reports the item picked.
  step("popup-menu");
  const int menu_x = inner["x"].get<int>() + 330, menu_y = inner["y"].get<int>() + 315;
  EXPECT_TRUE(eventually(
      [&] {
        // Moves and clicks on each poll, as the menu may not be shown on the first try.
        xdotool({"mousemove", std::to_string(menu_x), std::to_string(menu_y), "click", "1"});
        return report("menu-action") == "picked";
      },
      15s))
      << dump_reports();

  // A window menu bar pushes the page down.
  step("window-menu");
  EXPECT_GT(report("window-menu")["y"].get<int>(), 0) << report("window-menu");
}

TEST_F(ShellWindowTest, PageTrayIconReportsClicksAndOpensItsMenu) {
  // A 48 x 48 tray in the top-left corner; the page's icon fills it.
  std::optional<Child> tray;
  X x(s.display());
  // True once the tray's window, named "panel", is managed.
  auto panel = [&] { return x.client("panel").has_value(); };
  // trayer now and then dies at start-up on a busy machine: three chances.
  for (int attempt = 0; attempt < 3 && !panel(); ++attempt) {
    // Drops the previous trayer before starting the next.
    tray.reset();
    tray.emplace(
        s.start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width",
                 "48", "--heighttype", "pixel", "--height", "48", "--SetDockType", "false",
                 "--SetPartialStrut", "false", "--transparent", "false"},
                "trayer.log"));
    // Waits up to 30 s for the panel or for trayer to exit.
    eventually([&] { return panel() || !tray->running(); }, 30s);
  }
  ASSERT_TRUE(panel()) << "trayer did not start";
  step("tray-click");
  // The tray sits where the window manager put it; the 16-pixel icon is at its left.
  auto where = x.visible(*x.client("panel"));
  // 9 pixels in and 24 down falls on the 16-pixel icon at the left of the 48-pixel-high tray.
  const auto cx = std::to_string(where.x + 9), cy = std::to_string(where.y + 24);
  // Left clicks report their press and release; the right button opens the menu.
  EXPECT_TRUE(eventually(
      [&] {
        // Clicks again on each poll until the release is reported; the press must then have come
        // too.
        xdotool({"mousemove", cx, cy, "click", "1"});
        return report("tray-Click-Left-Up") == "clickable";
      },
      15s))
      << dump_reports();
  EXPECT_EQ(report("tray-Click-Left-Down"), "clickable");
  xdotool({"mousemove", cx, cy, "click", "3"});
  EXPECT_TRUE(eventually(
      [&] {
        // Down then Return picks from the menu the right click opened, repeated on each poll.
        xdotool({"key", "Down", "Return"});
        return report("tray-menu-action") == "tray-item";
      },
      10s))
      << dump_reports();
  EXPECT_EQ(report("tray-Click-Right-Down"), "clickable");
}

class OtherSettingsTest : public ShellWindowTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp so the host starts with MORVA_E2E_OTHER_WINDOW; the host checks
    // only that it is set.
    host_env = {"MORVA_E2E_OTHER_WINDOW=1"};
    ShellWindowTest::SetUp();
  }
};

TEST_F(OtherSettingsTest, EachKeyChangesTheWindow) {
  X x(s.display());
  Window w = main_window(x, "Other");
  ASSERT_NE(w, 0u);
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"}) {
    SCOPED_TRACE(state);
    EXPECT_TRUE(eventually([&] { return x.has_state(w, state); }, 10s));
  }
  // On every workspace: the window manager puts it on "all desktops".
  EXPECT_TRUE(eventually(
      [&] {
        auto desktop = x.cardinals(w, "_NET_WM_DESKTOP", XA_CARDINAL);
        // EWMH marks a window on all desktops with 0xFFFFFFFF; the value is cut to 32 bits because
        // Xlib returns it in a long.
        return desktop.size() == 1 && static_cast<std::uint32_t>(desktop[0]) == 0xFFFFFFFFu;
      },
      10s));
  auto box = x.visible(w);
  // Position and size from the other settings in the host.
  EXPECT_EQ(box.x, 100);
  EXPECT_EQ(box.y, 80);
  EXPECT_EQ(box.width, 700);  // no decorations: no frame either
  EXPECT_EQ(box.height, 500);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x.dpy(), w, &hints, &supplied));
  // Not resizable: GTK fixes the size.
  EXPECT_TRUE((hints.flags & PMaxSize) && hints.max_width == 700 && hints.max_height == 500);

  auto win = report("window");
  const std::map<std::string, Json> expected = {
      {"title", "Other"},
      {"isResizable", false},
      {"isMaximizable", false},
      {"isMinimizable", false},
      {"isClosable", false},
      {"isDecorated", false},
      {"isAlwaysOnTop", true},
      {"theme", "dark"},
      {"userAgent", "MorvaTest/1.0"},
      {"innerSize", Json::parse(R"({"width":700,"height":500})")},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(win[key], value);
  }

  // A double press on the drag region of a window that may not maximise does nothing.
  xdotool({"mousemove", std::to_string(box.x + 300), std::to_string(box.y + 15)});
  xdotool({"click", "--repeat", "2", "--delay", "60", "1"});
  // The step's round trip through the page makes sure the page has handled both clicks before the
  // state is checked.
  step("nav-check");  // a round trip through the page after the clicks
  EXPECT_FALSE(x.has_state(w, "_NET_WM_STATE_MAXIMIZED_VERT"));

  // The developer tools toggle is answered.
  step("devtools");
  // The page reports whether its developer tools toggle call succeeded.
  EXPECT_EQ(report("devtools")["ok"], true) << report("devtools");
}

}  // namespace
}  // namespace e2e
