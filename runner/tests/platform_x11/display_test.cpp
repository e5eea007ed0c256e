
/*
 * Checks the X11 display facility against the running X server. A plain screen reads as one
 * primary display at the origin, and a capture shows a test window's coloured quadrants where it
 * was placed. Two RandR monitors made by the test become two screens, the primary first, with
 * global coordinates relative to its corner. The pointer then picks the target screen, and
 * absolute moves map back to root coordinates.
 */
#include "morva_runner/executor/computer/screens.hpp"
#include "x11_fixture.hpp"

namespace {

using namespace x11_test;
namespace computer = morva_runner::executor::computer;

TEST(X11Display, TheScreenIsOneMainDisplayAtTheOrigin) {
  SKIP_WITHOUT_DISPLAY();
  // A tiny window whose only use is the Display it opens for the reference sizes.
  TestWindow probe(0, 0, 2, 2);
  ASSERT_TRUE(probe.ok());
  Display* d = probe.display();
  auto platform = platform::make_x11_platform();
  auto displays = platform->display().displays();
  ASSERT_TRUE(displays.has_value()) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  const auto& main = displays->front();
  EXPECT_TRUE(main.is_primary);
  EXPECT_EQ(main.x, 0);
  EXPECT_EQ(main.y, 0);
  EXPECT_EQ(main.width, static_cast<unsigned>(DisplayWidth(d, DefaultScreen(d))));
  EXPECT_EQ(main.height, static_cast<unsigned>(DisplayHeight(d, DefaultScreen(d))));
  EXPECT_EQ(main.scale_factor, 1.0f);
}

TEST(X11Display, CaptureShowsTheWindowAtItsPlace) {
  SKIP_WITHOUT_DISPLAY();
  // Bottom right, away from where other tests' windows appear (0, 0).
  TestWindow where(0, 0, 1, 1);
  ASSERT_TRUE(where.ok());
  const int sw = DisplayWidth(where.display(), 0), sh = DisplayHeight(where.display(), 0);
  // On a 1024x768 screen this spans x 747 to 986 and y 587 to 746, 37 and 21 pixels short of the
  // right and bottom edges.
  TestWindow win(sw - 240 - 37, sh - 160 - 21, 240, 160);
  ASSERT_TRUE(win.ok());
  auto platform = platform::make_x11_platform();
  auto displays = platform->display().displays();
  ASSERT_TRUE(displays.has_value()) << displays.error();
  // Twice: the second capture reuses the shared-memory image of the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto image = platform->display().capture(displays->front());
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_EQ(image->width, displays->front().width);
    ASSERT_EQ(image->height, displays->front().height);
    // Four bytes per pixel, so 1024x768 means 3,145,728 bytes.
    ASSERT_EQ(image->pixels.size(), std::size_t{image->width} * image->height * 4);
    std::size_t wrong = 0;
    for (unsigned y = 0; y < win.height(); ++y) {
      for (unsigned x = 0; x < win.width(); ++x) {
        // Quadrant 0 is top left, 1 top right, 2 bottom left and 3 bottom right. In a 240x160
        // window, x 120 and y 80 gives 1 + 2 = 3.
        const unsigned q = (x >= win.width() / 2 ? 1 : 0) + (y >= win.height() / 2 ? 2 : 0);
        const unsigned long rgb = TestWindow::kQuadrants[q];
        // Row y + win.y() times the image width, plus column x + win.x(), times four bytes.
        const std::uint8_t* p =
            image->pixels.data() + ((std::size_t{y} + win.y()) * image->width + x + win.x()) * 4;
        // Bytes are compared in red, green, blue, alpha order against the 0xRRGGBB quadrant
        // colour, and alpha must be 0xFF.
        wrong += p[0] != ((rgb >> 16) & 0xFF) || p[1] != ((rgb >> 8) & 0xFF) ||
                 p[2] != (rgb & 0xFF) || p[3] != 0xFF;
      }
    }
    EXPECT_EQ(wrong, 0u) << "pixels of the window that differ";
  }
}

// Two RandR monitors made by this process; they vanish with its connection,
// and are deleted explicitly at the end.
class TwoMonitors {
 public:
  // Splits the screen into a left half and a primary right half. Odd widths give the extra pixel
  // to the right: w 1025 gives 512 on the left and 513 on the right, at x 512.
  explicit TwoMonitors(Display* d) : d_(d) {
    Window root = DefaultRootWindow(d);
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
    const unsigned w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    left_ = XInternAtom(d, "MORVA-TEST-LEFT", False);
    right_ = XInternAtom(d, "MORVA-TEST-RIGHT", False);
    // The left one takes over the real output, so the automatic monitor of
    // that output goes away; the right one is primary.
    add(left_, 0, w / 2, h, false, res && res->noutput > 0 ? &res->outputs[0] : nullptr);
    add(right_, static_cast<int>(w / 2), w - w / 2, h, true, nullptr);
    if (res) XRRFreeScreenResources(res);
    XSync(d, False);
  }
  // Both monitors are deleted, with XSync, before the test's connection goes away.
  ~TwoMonitors() {
    XRRDeleteMonitor(d_, DefaultRootWindow(d_), left_);
    XRRDeleteMonitor(d_, DefaultRootWindow(d_), right_);
    XSync(d_, False);
  }
  [[nodiscard]] Atom left() const { return left_; }
  [[nodiscard]] Atom right() const { return right_; }

 private:
  void add(Atom name, int x, unsigned w, unsigned h, bool primary, RROutput* output) {
    // Allocates room for one output when the real output is passed, else none.
    XRRMonitorInfo* m = XRRAllocateMonitor(d_, output ? 1 : 0);
    m->name = name;
    m->primary = primary;
    m->x = x;
    m->y = 0;
    m->width = static_cast<int>(w);
    m->height = static_cast<int>(h);
    m->mwidth = static_cast<int>(w / 4);
    m->mheight = static_cast<int>(h / 4);
    if (output) m->outputs[0] = *output;
    XRRSetMonitor(d_, DefaultRootWindow(d_), m);
    // Freed right after XRRSetMonitor has queued it, which leaves the monitor in place on the
    // server.
    XRRFreeMonitors(m);
  }
  Display* d_;
  Atom left_ = None, right_ = None;
};

TEST(X11Display, TwoMonitorsGiveTwoDisplaysAndThePointerPicksOne) {
  SKIP_WITHOUT_DISPLAY();
  TestWindow win(0, 0, 4, 4);
  ASSERT_TRUE(win.ok());
  Display* d = win.display();
  const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  TwoMonitors monitors(d);

  auto platform = platform::make_x11_platform();
  auto screens = computer::list_screens(platform->display());
  ASSERT_TRUE(screens.has_value()) << screens.error();
  ASSERT_EQ(screens->size(), 2u);
  // Main display first; global points are relative to its corner.
  const auto& main = (*screens)[0];
  const auto& other = (*screens)[1];
  EXPECT_EQ(main.id, monitors.right());
  EXPECT_TRUE(main.is_primary);
  // The primary's corner is global (0, 0). With w 1024, the right monitor at root x 512 reads as 0
  // and the left one at root 0 as -512.
  EXPECT_EQ(main.x, 0);
  EXPECT_EQ(main.width, static_cast<unsigned>(w - w / 2));
  EXPECT_EQ(other.id, monitors.left());
  EXPECT_FALSE(other.is_primary);
  EXPECT_EQ(other.x, -(w / 2));
  EXPECT_EQ(other.height, static_cast<unsigned>(h));

  auto input = platform->create_input();
  ASSERT_TRUE(input.has_value()) << input.error();
  struct Case {
    int root_x;
    Atom expected_id;
  };
  // Root x w/4 lies in the left monitor and 3w/4 in the right.
  for (const Case c : {Case{w / 4, monitors.left()}, Case{w * 3 / 4, monitors.right()}}) {
    SCOPED_TRACE(c.root_x);
    XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, c.root_x, h / 2);
    XSync(d, False);
    auto pos = (*input)->pointer_position();
    ASSERT_TRUE(pos.has_value()) << pos.error();
    // The pointer reads globally: root x less the primary's root x w/2. With w 1024, root 256
    // gives -256.
    EXPECT_EQ(pos->x, c.root_x - w / 2);
    // No screen is named, so the choice comes from the pointer's position.
    auto target = computer::choose_target(*screens, std::nullopt, input->get());
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->screen.id, c.expected_id);
  }

  // A capture of the left display shows the root's left half.
  auto image = platform->display().capture(other);
  ASSERT_TRUE(image.has_value()) << image.error();
  // Only the left half's width is captured, w/2 pixels, not the whole root.
  EXPECT_EQ(image->width, static_cast<unsigned>(w / 2));
  // A move to a global point lands at root coordinates shifted by the origin.
  ASSERT_TRUE((*input)->move_absolute({-(w / 2) + 10, 20}).has_value());
  Window r, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  // Reads the pointer back in root coordinates straight from the server.
  XQueryPointer(d, DefaultRootWindow(d), &r, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 10);
  EXPECT_EQ(ry, 20);
}

}  // namespace
