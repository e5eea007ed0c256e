
/*
 * Checks the X11 input facility against a real X display by having input_ synthesize pointer
 * moves, clicks, scrolls and key presses, then reading back what a TestWindow receives. The
 * fixture creates the window and grabs keyboard and pointer, so that every event lands on it
 * whatever else is on the display. It then builds the platform and its input facility, parks the
 * pointer at window offset (50, 60) and drains pending events, so each test sees only the events
 * it caused. Two helpers turn key events back into keysyms or typed text. A last test, run without
 * the fixture, checks the error text for a display that cannot be opened.
 */
#include "morva_runner/executor/computer/keys.hpp"
#include "x11_fixture.hpp"

namespace {

using namespace x11_test;
using platform::CharacterKey;
using platform::MouseButton;
using platform::NamedKey;
using platform::ScrollAxis;

class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_DISPLAY();
    win_ = std::make_unique<TestWindow>(300, 200, 400, 300);
    ASSERT_TRUE(win_->ok());
    ASSERT_TRUE(win_->grab_input());
    platform_ = platform::make_x11_platform();
    auto input = platform_->create_input();
    ASSERT_TRUE(input.has_value()) << input.error();
    input_ = std::move(*input);
    // Pointer over the window, so that button events go to it.
    ASSERT_TRUE(input_->move_absolute({win_->x() + 50, win_->y() + 60}).has_value());
    // Removes whatever the window setup and the pointer move queued, so the first collect in a
    // test counts only events that test produced.
    win_->drain();
  }

  KeySym keysym_of(const XEvent& ev) {
    // Group 0, level 0 gives the unshifted symbol of the keycode, so a 't' pressed while Shift is
    // held still reads as XK_t.
    return XkbKeycodeToKeysym(win_->display(), static_cast<KeyCode>(ev.xkey.keycode), 0, 0);
  }

  // The text the key presses type, as the window's client reads it.
  std::u32string typed(const std::vector<XEvent>& events) {
    std::u32string out;
    for (XEvent ev : events) {
      if (ev.type != KeyPress) continue;
      char buf[16];
      KeySym sym = NoSymbol;
      // XLookupString applies the event's modifier state, so Shift plus the 'h' key yields the
      // keysym for 'H'.
      XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
      // Keysyms 0x20 to 0xFF equal their Latin-1 code points, e.g. 0x48 for 'H' and 0xE9 for 'é'.
      if (sym >= 0x20 && sym <= 0xFF) out += static_cast<char32_t>(sym);
      // Keysyms of the form 0x01xxxxxx carry a Unicode code point in their low 24 bits, e.g.
      // 0x010020AC becomes U+20AC.
      if ((sym & 0xFF000000) == 0x01000000) out += static_cast<char32_t>(sym & 0xFFFFFF);
    }
    return out;
  }

  std::unique_ptr<TestWindow> win_;
  std::unique_ptr<platform::ComputerPlatform> platform_;
  // Declared last so it is destroyed first, while the platform and the window it sends to still
  // exist; one test resets it early on purpose.
  std::unique_ptr<platform::InputFacility> input_;
};

TEST_F(X11Input, PointerMovesAreSeenByQueryPointer) {
  ASSERT_TRUE(input_->move_absolute({333, 444}).has_value());
  Window root, child;
  int rx = 0, ry = 0, wx, wy;
  unsigned mask;
  XQueryPointer(win_->display(), DefaultRootWindow(win_->display()), &root, &child, &rx, &ry, &wx,
                &wy, &mask);
  EXPECT_EQ(rx, 333);
  EXPECT_EQ(ry, 444);
  // From (333, 444), moving by (-33, 56) gives (300, 500), read back this time through the
  // facility itself rather than XQueryPointer.
  ASSERT_TRUE(input_->move_relative(-33, 56).has_value());
  auto pos = input_->pointer_position();
  ASSERT_TRUE(pos.has_value()) << pos.error();
  EXPECT_EQ(*pos, (platform::GlobalPoint{300, 500}));
}

TEST_F(X11Input, ClicksArriveAsButtonEvents) {
  struct Case {
    MouseButton button;
    int clicks;
    unsigned x_button;
  };
  // X numbers the buttons 1 for left, 2 for middle and 3 for right.
  for (const Case c : {Case{MouseButton::left, 1, 1}, Case{MouseButton::right, 1, 3},
                       Case{MouseButton::middle, 1, 2}, Case{MouseButton::left, 2, 1},
                       Case{MouseButton::left, 3, 1}}) {
    SCOPED_TRACE(std::to_string(c.x_button) + " x" + std::to_string(c.clicks));
    for (int i = 0; i < c.clicks; ++i) ASSERT_TRUE(input_->click_button(c.button).has_value());
    // Each click is one press and one release, so three clicks are expected as six alternating
    // events.
    const auto events = win_->collect(2 * c.clicks);
    ASSERT_EQ(events.size(), 2u * c.clicks);
    for (int i = 0; i < 2 * c.clicks; ++i) {
      EXPECT_EQ(events[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease);
      EXPECT_EQ(events[i].xbutton.button, c.x_button);
      // Coordinates are relative to the window, and SetUp left the pointer 50 right of and 60
      // below its corner.
      EXPECT_EQ(events[i].xbutton.x, 50);
      EXPECT_EQ(events[i].xbutton.y, 60);
    }
    // Within the usual 400 ms double-click time, so toolkits count them.
    EXPECT_LT(events.back().xbutton.time - events.front().xbutton.time, 400u);
  }
}

TEST_F(X11Input, ButtonsPressAndReleaseSeparately) {
  // Each call must yield exactly one event, unlike click_button, which yields a pair.
  ASSERT_TRUE(input_->press_button(MouseButton::left).has_value());
  auto down = win_->collect(1);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].type, ButtonPress);
  ASSERT_TRUE(input_->release_button(MouseButton::left).has_value());
  auto up = win_->collect(1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].type, ButtonRelease);
}

TEST_F(X11Input, ScrollUsesWheelButtons) {
  struct Case {
    ScrollAxis axis;
    int lines;
    unsigned button;
  };
  // Positive lines go to buttons 5 (down) and 7 (right), negative ones to 4 (up) and 6 (left);
  // each line is one press and release, so 3 lines give 6 events.
  for (const Case c : {Case{ScrollAxis::vertical, 3, 5}, Case{ScrollAxis::vertical, -2, 4},
                       Case{ScrollAxis::horizontal, 1, 7}, Case{ScrollAxis::horizontal, -4, 6}}) {
    SCOPED_TRACE(std::to_string(c.lines) + " on button " + std::to_string(c.button));
    ASSERT_TRUE(input_->scroll(c.axis, c.lines).has_value());
    const auto events = win_->collect(2 * std::abs(c.lines));
    ASSERT_EQ(events.size(), 2u * std::abs(c.lines));
    for (const XEvent& ev : events) EXPECT_EQ(ev.xbutton.button, c.button);
  }
  // Zero lines must send nothing; the short 200 ms wait keeps the empty check quick.
  ASSERT_TRUE(input_->scroll(ScrollAxis::vertical, 0).has_value());
  EXPECT_TRUE(win_->collect(1, std::chrono::milliseconds(200)).empty());
}

TEST_F(X11Input, TypedTextArrivesAsKeysIncludingCharactersOffTheKeymap) {
  // "é" and "€" are not on the default US keymap: a spare keycode carries them.
  const std::string text = "Hi, World! 42 é€é";
  const std::u32string expected = U"Hi, World! 42 é€é";
  ASSERT_TRUE(input_->type_text(text).has_value());
  // 64 is only an upper bound, so collect usually runs to its 1.5 s timeout, which lets every
  // press, release and modifier event of the text arrive.
  const auto events = win_->collect(64, std::chrono::milliseconds(1500));
  EXPECT_EQ(typed(events), expected);
  // Every press has its release, modifiers included.
  std::size_t presses = 0, releases = 0;
  // Anything that is not a KeyPress is counted as a release; collect keeps only key and button
  // events, and this test sends no button events.
  for (const XEvent& ev : events) (ev.type == KeyPress ? presses : releases)++;
  EXPECT_EQ(presses, releases);
}

TEST_F(X11Input, ChordPressesAndReleasesInOrder) {
  // The sequence is pressed left to right and released in reverse, so three keys give six events.
  ASSERT_TRUE(morva_runner::executor::computer::press_key_sequence(*input_, "ctrl+shift+t"));
  const auto events = win_->collect(6);
  ASSERT_EQ(events.size(), 6u);
  const std::pair<int, KeySym> expected[] = {{KeyPress, XK_Control_L}, {KeyPress, XK_Shift_L},
                                             {KeyPress, XK_t},         {KeyRelease, XK_t},
                                             {KeyRelease, XK_Shift_L}, {KeyRelease, XK_Control_L}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].type, expected[i].first);
    EXPECT_EQ(keysym_of(events[i]), expected[i].second);
  }
}

TEST_F(X11Input, HeldKeysAreReleasedWhenTheFacilityIsDiscarded) {
  ASSERT_TRUE(input_->press_key(NamedKey::shift).has_value());
  // The explicit calls give four events: Shift press, 'x' press, 'x' release, Alt press.
  ASSERT_TRUE(input_->press_key(CharacterKey{'x'}).has_value());
  ASSERT_TRUE(input_->release_key(CharacterKey{'x'}).has_value());
  ASSERT_TRUE(input_->press_key(NamedKey::option).has_value());
  // Destroying the facility must release the keys still held, newest first, so events 4 and 5 are
  // Alt then Shift.
  input_.reset();
  const auto events = win_->collect(6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[4].type, KeyRelease);
  EXPECT_EQ(keysym_of(events[4]), XK_Alt_L);
  EXPECT_EQ(events[5].type, KeyRelease);
  EXPECT_EQ(keysym_of(events[5]), XK_Shift_L);
}

TEST_F(X11Input, NamedKeysSendTheirKeySymbols) {
  const std::pair<NamedKey, KeySym> keys[] = {
      {NamedKey::backspace, XK_BackSpace},
      {NamedKey::control, XK_Control_L},
      {NamedKey::forward_delete, XK_Delete},
      {NamedKey::down_arrow, XK_Down},
      {NamedKey::end, XK_End},
      {NamedKey::escape, XK_Escape},
      {NamedKey::f1, XK_F1},
      {NamedKey::f2, XK_F2},
      {NamedKey::f3, XK_F3},
      {NamedKey::f4, XK_F4},
      {NamedKey::f5, XK_F5},
      {NamedKey::f6, XK_F6},
      {NamedKey::f7, XK_F7},
      {NamedKey::f8, XK_F8},
      {NamedKey::f9, XK_F9},
      {NamedKey::f10, XK_F10},
      {NamedKey::f11, XK_F11},
      {NamedKey::f12, XK_F12},
      {NamedKey::home, XK_Home},
      {NamedKey::left_arrow, XK_Left},
      {NamedKey::command, XK_Super_L},
      {NamedKey::option, XK_Alt_L},
      {NamedKey::page_down, XK_Next},
      {NamedKey::page_up, XK_Prior},
      {NamedKey::return_key, XK_Return},
      {NamedKey::right_arrow, XK_Right},
      {NamedKey::shift, XK_Shift_L},
      {NamedKey::space, XK_space},
      {NamedKey::tab, XK_Tab},
      {NamedKey::up_arrow, XK_Up},
      // Twice, so the lock is off again afterwards.
      {NamedKey::caps_lock, XK_Caps_Lock},
      {NamedKey::caps_lock, XK_Caps_Lock},
  };
  for (const auto& [key, sym] : keys) {
    SCOPED_TRACE(XKeysymToString(sym));
    ASSERT_TRUE(input_->click_key(key).has_value());
    const auto events = win_->collect(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, KeyPress);
    EXPECT_EQ(events[1].type, KeyRelease);
    // Only the press is checked for its keysym; the release needs only to follow it.
    EXPECT_EQ(keysym_of(events[0]), sym);
  }
}

TEST(X11InputWithoutDisplay, CreationFailsWithAText) {
  // The platform is built without complaint; the failure shows up only when input is created, and
  // the message quotes the display name.
  auto platform = platform::make_x11_platform(std::string(":987"));
  auto input = platform->create_input();
  ASSERT_FALSE(input.has_value());
  EXPECT_EQ(input.error(), "cannot open X display \":987\"");
}

}  // namespace
