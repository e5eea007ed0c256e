/*
 * Tests the desktop-context helpers: text truncation, the per-action settle delays, and
 * accessibility capture, which snapshots the frontmost application, its window and the focused
 * element. The Snapshot fixture drives a fake platform whose accessibility tree is a table of
 * integer ids with attributes, linked through ElementRef values. take() runs capture with a
 * recording sleeper and then requires every element handle to be released. Tests read the snapshot
 * fields, the capability level of each part ("full", "partial", "unsupported") and
 * collection_error, and the fake's counts of attribute reads and workspace queries, to fix
 * fallback order and retry behaviour.
 */
#include "morva_runner/executor/desktop_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "morva_runner/executor/computer/action.hpp"

namespace morva_runner::executor::computer::testing {
namespace {

using computer::settle_delay_ms;
using desktop_context::truncate_text;
using desktop_context::accessibility::capture;
using platform::BoolValue;
using platform::OtherValue;
using platform::PointValue;
using platform::SizeValue;
using platform::TextValue;
using platform::WorkspaceApp;
using platform::fake::ElementRef;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds strings around a limit; multi-byte units such as "é" or an emoji show whether truncation
// counts characters or bytes.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Absent, empty and whitespace-only input, including U+3000, all give no value. 161 copies of "é"
// (322 bytes) keep 160 characters plus "...", text exactly at the limit gets no ellipsis, and
// limit 0 leaves only "...".
TEST(TruncateText, TrimsAndCutsByCharacters) {
  struct Case {
    std::optional<std::string> text;
    std::size_t limit;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10, std::nullopt},
      {"", 10, std::nullopt},
      {" \t\u3000 ", 10, std::nullopt},
      {"  title  ", 10, "title"},
      {repeat("a", 200), 160, repeat("a", 160) + "..."},
      {repeat("a", 160), 160, repeat("a", 160)},
      {repeat("\u00e9", 161), 160, repeat("\u00e9", 160) + "..."},
      {repeat("\u00e9", 160), 160, repeat("\u00e9", 160)},
      {repeat("\U0001F600", 5), 4, repeat("\U0001F600", 4) + "..."},
      {"abc", 0, "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(truncate_text(c.text, c.limit), c.expected);
  }
}

// Lookup is by exact name, so "Drag" and the empty name get 0, as do actions that send no input.
TEST(SettleDelay, FollowsTheActionTable) {
  struct Case {
    const char* action;
    std::uint64_t ms;
  };
  for (const auto& c :
       {Case{"screenshot", 0}, Case{"mouse_move", 60}, Case{"left_click", 180},
        Case{"right_click", 180}, Case{"middle_click", 180}, Case{"double_click", 180},
        Case{"triple_click", 180}, Case{"left_mouse_down", 200}, Case{"left_mouse_up", 200},
        Case{"drag", 200}, Case{"scroll", 120}, Case{"type", 90}, Case{"key", 90}, Case{"wait", 0},
        Case{"cursor_position", 0}, Case{"Drag", 0}, Case{"", 0}}) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(settle_delay_ms(c.action), c.ms);
  }
}

// Elements: 0 system-wide, 1 application, 2 focused element, 3 the
// application's window, 4 the element's window.
class Snapshot : public ::testing::Test {
 protected:
  // Shortcut to the fake's mutable state shared by every helper below.
  platform::fake::FakeState& s() { return fake_.state(); }
  platform::fake::FakeElement& element(int id) { return s().elements[id]; }

  // Points the system-wide element's focused application at element 1 and gives it a pid and
  // title.
  void with_application(std::int32_t pid, std::string title) {
    element(0).attributes["AXFocusedApplication"] = ElementRef{1};
    element(1).pid = pid;
    element(1).attributes["AXTitle"] = TextValue{std::move(title)};
  }
  // Points the system-wide focused UI element at element 2, owned by the given pid.
  void with_focused(std::int32_t pid) {
    element(0).attributes["AXFocusedUIElement"] = ElementRef{2};
    element(2).pid = pid;
  }

  // The sleeper only records the requested milliseconds, so retry pauses show up in sleeps_
  // without the test waiting.
  protocol::ComputerDesktopContextPayload take() {
    auto snapshot = capture(fake_.accessibility(), [this](std::chrono::milliseconds ms) {
      sleeps_.push_back(ms.count());
    });
    EXPECT_EQ(s().handles_alive, 0) << "every element is released";
    return snapshot;
  }

  platform::fake::FakePlatform fake_;
  std::vector<long> sleeps_;
};

// The single workspace answer is empty, so name and pid come from element 1 with its title trimmed
// and no bundle id.
TEST_F(Snapshot, ReadsApplicationWindowAndFocusedElement) {
  with_application(42, "  Editor  ");
  with_focused(42);
  s().workspace = {std::nullopt};
  // The application's focused window (3) wins over the focused element's own window (4).
  element(1).attributes["AXFocusedWindow"] = ElementRef{3};
  element(2).attributes["AXWindow"] = ElementRef{4};
  // The 200-character title is cut to 160 plus "...", and the negative height -3 becomes 0 while
  // 800.5 rounds to 801.
  element(3).attributes = {{"AXTitle", TextValue{repeat("w", 200)}},
                           {"AXRole", TextValue{"AXWindow"}},
                           {"AXSubrole", TextValue{"AXStandardWindow"}},
                           {"AXPosition", PointValue{-10.5, 20.4}},
                           {"AXSize", SizeValue{800.5, -3}}};
  element(4).attributes = {{"AXTitle", TextValue{"other"}}};
  // AXFocused is given as text and AXValue as an unreadable value, so both are dropped rather than
  // converted.
  element(2).attributes.insert({{"AXRole", TextValue{"AXTextField"}},
                                {"AXTitle", TextValue{"Name"}},
                                {"AXDescription", TextValue{"your name"}},
                                {"AXEditable", BoolValue{true}},
                                {"AXEnabled", BoolValue{true}},
                                {"AXFocused", TextValue{"yes"}},
                                {"AXValue", OtherValue{}},
                                {"AXPosition", PointValue{1, 2}},
                                {"AXSize", SizeValue{3, 4}}});

  const auto snap = take();
  ASSERT_TRUE(snap.frontmost_app);
  EXPECT_EQ(snap.frontmost_app->name, "Editor");
  EXPECT_EQ(snap.frontmost_app->pid, 42u);
  EXPECT_FALSE(snap.frontmost_app->bundle_id);

  ASSERT_TRUE(snap.frontmost_window);
  EXPECT_EQ(snap.frontmost_window->title, repeat("w", 160) + "...");
  EXPECT_EQ(snap.frontmost_window->role, "AXWindow");
  EXPECT_EQ(snap.frontmost_window->subrole, "AXStandardWindow");
  ASSERT_TRUE(snap.frontmost_window->bounds);
  EXPECT_EQ(snap.frontmost_window->bounds->x, -11);  // halves away from zero
  EXPECT_EQ(snap.frontmost_window->bounds->y, 20);
  EXPECT_EQ(snap.frontmost_window->bounds->width, 801u);
  EXPECT_EQ(snap.frontmost_window->bounds->height, 0u);

  ASSERT_TRUE(snap.focused_element);
  const auto& el = *snap.focused_element;
  EXPECT_EQ(el.role, "AXTextField");
  EXPECT_FALSE(el.subrole);
  EXPECT_EQ(el.title, "Name");
  EXPECT_EQ(el.description, "your name");
  EXPECT_EQ(el.editable, true);
  EXPECT_EQ(el.enabled, true);
  EXPECT_FALSE(el.focused);        // a text is not a boolean
  EXPECT_FALSE(el.value_preview);  // a number is not a text
  ASSERT_TRUE(el.bounds);
  EXPECT_EQ(el.bounds->width, 3u);

  // A titled window of an application not named Finder is not the desktop, and the first read
  // found the application, so there are no retry pauses.
  EXPECT_EQ(snap.is_desktop_state, false);
  EXPECT_EQ(snap.capabilities.frontmost_app, "full");
  EXPECT_EQ(snap.capabilities.frontmost_window, "full");
  EXPECT_EQ(snap.capabilities.focused_element, "full");
  EXPECT_FALSE(snap.collection_error);
  EXPECT_THAT(sleeps_, IsEmpty());
}

// The workspace record replaces the element's name and pid and adds a bundle id, with one
// workspace query in all.
TEST_F(Snapshot, WorkspaceRecordWinsOverTheApplicationElement) {
  with_application(42, "Editor");
  s().workspace = {WorkspaceApp{"Text Editor", "org.example.editor", 43}};
  const auto snap = take();
  ASSERT_TRUE(snap.frontmost_app);
  EXPECT_EQ(snap.frontmost_app->name, "Text Editor");
  EXPECT_EQ(snap.frontmost_app->bundle_id, "org.example.editor");
  EXPECT_EQ(snap.frontmost_app->pid, 43u);
  EXPECT_EQ(s().workspace_queries, 1);  // no fallback queries with an element
}

// With neither AXFocusedWindow nor AXWindow present, the focused element's top-level element
// supplies the window, but only as "partial".
TEST_F(Snapshot, FallsBackToTheElementWindowAndItsTopLevelElement) {
  with_application(42, "Editor");
  with_focused(42);
  element(2).attributes["AXTopLevelUIElement"] = ElementRef{4};
  element(4).attributes["AXTitle"] = TextValue{"Panel"};
  const auto snap = take();
  ASSERT_TRUE(snap.frontmost_window);
  EXPECT_EQ(snap.frontmost_window->title, "Panel");
  EXPECT_EQ(snap.capabilities.frontmost_window, "partial");

  // The application's AXMainWindow is tried ahead of the top-level element.
  element(1).attributes["AXMainWindow"] = ElementRef{3};
  element(3).attributes["AXTitle"] = TextValue{"Main"};
  EXPECT_EQ(take().frontmost_window->title, "Main");
}

// With an empty tree, the focused-application read is tried three times with two 75 ms pauses,
// then the workspace is asked four times. The application is rebuilt from the workspace while
// window and element stay unsupported.
TEST_F(Snapshot, WithoutPermissionRetriesTwiceAndRecoversFromTheWorkspace) {
  s().workspace = {WorkspaceApp{"Files", "org.example.files", 77}};
  const auto snap = take();
  EXPECT_THAT(sleeps_, ElementsAre(75, 75));
  EXPECT_EQ(
      std::count(s().attribute_reads.begin(), s().attribute_reads.end(), "0:AXFocusedApplication"),
      3);
  ASSERT_TRUE(snap.frontmost_app);
  EXPECT_EQ(snap.frontmost_app->name, "Files");
  EXPECT_FALSE(snap.frontmost_window);
  EXPECT_FALSE(snap.focused_element);
  EXPECT_EQ(snap.capabilities.frontmost_app, "full");
  EXPECT_EQ(snap.capabilities.frontmost_window, "unsupported");
  EXPECT_EQ(snap.capabilities.focused_element, "unsupported");
  EXPECT_EQ(snap.collection_error,
            "accessibility frontmost application unavailable; recovered via NSWorkspace fallback");
  EXPECT_EQ(s().workspace_queries, 4);
}

// Each case feeds four workspace answers in order. In these cases, a second answer that differs
// from the first gives "unsupported", a third that differs or is missing gives "partial", and a
// change only in the fourth keeps "full" but switches the message.
TEST_F(Snapshot, WorkspaceAnswersThatChangeLowerTheCapability) {
  struct Case {
    const char* name;
    std::vector<std::optional<WorkspaceApp>> answers;  // queries 1..4
    std::string capability;
    std::string error;
  };
  const WorkspaceApp a{"A", std::nullopt, 7};
  const WorkspaceApp b{"B", std::nullopt, 8};
  const std::string workspace =
      "accessibility frontmost application unavailable; recovered via "
      "NSWorkspace fallback";
  const std::string element =
      "frontmost application temporarily unavailable; recovered via "
      "focused element fallback";
  const std::vector<Case> cases = {
      {"steady", {a, a, a, a}, "full", workspace},
      {"second differs", {a, a, b, a}, "partial", workspace},
      {"second gone", {a, a, std::nullopt, a}, "partial", workspace},
      {"first differs", {a, b, a, a}, "unsupported", workspace},
      {"last differs", {a, a, a, b}, "full", element},
      {"last gone", {a, a, a, std::nullopt}, "full", element},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s().workspace = c.answers;
    s().workspace_queries = 0;
    const auto snap = take();
    EXPECT_EQ(snap.capabilities.frontmost_app, c.capability);
    EXPECT_EQ(snap.collection_error, c.error);
  }
}

// Pid 0 on the application element is unusable, so the focused element's pid 99 is taken, while
// the name still comes from the application's title.
TEST_F(Snapshot, UsesTheFocusedElementsProcessWhenTheApplicationsIsUnreadable) {
  with_application(0, "Editor");
  with_focused(99);
  // An 11-byte name with an embedded NUL; only the part before it is used.
  s().process_names[99] = std::string{"editor\0junk", 11};
  const auto snap = take();
  ASSERT_TRUE(snap.frontmost_app);
  EXPECT_EQ(snap.frontmost_app->pid, 99u);
  EXPECT_EQ(snap.frontmost_app->name, "Editor");  // the application's title
  EXPECT_EQ(snap.capabilities.frontmost_app, "full");

  // Without an application element the process name is next, then "pid:N".
  element(0).attributes.erase("AXFocusedApplication");
  EXPECT_EQ(take().frontmost_app->name, "editor");
  // A process name that is not valid UTF-8 leaves only "pid:99", and the application capability
  // drops to "unsupported".
  s().process_names[99] = "\xff\xfe";
  const auto snap2 = take();
  EXPECT_EQ(snap2.frontmost_app->name, "pid:99");
  EXPECT_EQ(snap2.collection_error,
            "frontmost application temporarily unavailable; recovered via focused element "
            "fallback");
  EXPECT_EQ(snap2.capabilities.frontmost_app, "unsupported");
}

// One missing read makes the first attempt empty and the second succeed, so exactly one 75 ms
// pause is taken.
TEST_F(Snapshot, StopsRetryingOnceAnElementAppears) {
  with_application(42, "Editor");
  element(0).missing_reads["AXFocusedApplication"] = 1;
  const auto snap = take();
  EXPECT_THAT(sleeps_, ElementsAre(75));
  EXPECT_EQ(snap.capabilities.frontmost_app, "full");
}

// An empty tree and no workspace answer fail the application read and mark all three parts
// unsupported.
TEST_F(Snapshot, FailureSnapshots) {
  auto snap = take();
  EXPECT_EQ(snap.collection_error, "failed to read frontmost application");
  EXPECT_FALSE(snap.frontmost_app);
  EXPECT_FALSE(snap.is_desktop_state);
  EXPECT_EQ(snap.capabilities.frontmost_app, "unsupported");
  EXPECT_EQ(snap.capabilities.frontmost_window, "unsupported");
  EXPECT_EQ(snap.capabilities.focused_element, "unsupported");

  s().workspace = {WorkspaceApp{"X", std::nullopt, 0}};  // no usable pid
  EXPECT_EQ(take().collection_error, "failed to read frontmost application");

  // No application in front because the desktop is.
  s().desktop_in_front = true;
  snap = take();
  EXPECT_EQ(snap.collection_error, "failed to read frontmost application");
  EXPECT_FALSE(snap.frontmost_app);
  EXPECT_EQ(snap.is_desktop_state, true);
  s().desktop_in_front = false;
  EXPECT_FALSE(take().is_desktop_state);

  // Without a system-wide element, capture stops with a different error and no application.
  s().system_wide_available = false;
  snap = take();
  EXPECT_EQ(snap.collection_error, "failed to create macOS accessibility root");
  EXPECT_FALSE(snap.frontmost_app);
}

// The title is cut at its NUL, a description ending in the lone lead byte 0xC3 is invalid and
// dropped, and the value preview is limited to 120 characters, not 160.
TEST_F(Snapshot, TextAttributesMustBeValidUtf8UpToTheirFirstZero) {
  with_application(42, "Editor");
  with_focused(42);
  element(2).attributes["AXTitle"] = TextValue{std::string{"ok\0hidden", 9}};
  element(2).attributes["AXDescription"] = TextValue{"bad \xc3"};
  element(2).attributes["AXValue"] = TextValue{repeat("v", 130)};
  const auto snap = take();
  EXPECT_EQ(snap.focused_element->title, "ok");
  EXPECT_FALSE(snap.focused_element->description);
  EXPECT_EQ(snap.focused_element->value_preview, repeat("v", 120) + "...");
}

// In these cases, Finder compared without regard to case, with no window or a blank title, is the
// desktop. A titled window counts only with a focused AXList or AXScrollArea, role compared
// exactly, and an editable focused element always rules it out. When the platform flag is set it
// decides instead of the name, and with it AXGroup and AXOutline also count.
TEST_F(Snapshot, RecognisesTheDesktopState) {
  struct Case {
    const char* name;
    std::string app;
    std::optional<std::string> window_title;
    std::optional<std::string> role;
    std::optional<bool> editable;
    bool desktop;
    std::optional<bool> in_front = std::nullopt;  // the platform's word on the desktop
  };
  const std::vector<Case> cases = {
      {"finder, no window", "Finder", std::nullopt, std::nullopt, std::nullopt, true},
      {"capitals", "FINDER", std::nullopt, std::nullopt, std::nullopt, true},
      {"titled window, list", "Finder", "Documents", "AXList", std::nullopt, true},
      {"titled window, scroll area", "finder", "Documents", "AXScrollArea", false, true},
      {"titled window, editable field", "Finder", "Documents", "AXList", true, false},
      {"no window, editable", "Finder", std::nullopt, "AXTextField", true, false},
      {"titled window, button", "Finder", "Documents", "AXButton", std::nullopt, false},
      {"titled window, no element", "Finder", "Documents", std::nullopt, std::nullopt, false},
      {"blank title", "Finder", "  ", "AXButton", std::nullopt, true},
      {"other app", "Files", std::nullopt, std::nullopt, std::nullopt, false},
      {"list in lower case", "Finder", "Documents", "axlist", std::nullopt, false},
      // Where the platform can tell, its word replaces the application's name.
      {"desktop in front", "pcmanfm", std::nullopt, std::nullopt, std::nullopt, true, true},
      {"desktop, titled, group", "Files", "Desktop", "AXGroup", false, true, true},
      {"desktop, titled, outline", "Files", "Desktop", "AXOutline", std::nullopt, true, true},
      {"desktop, titled, button", "Files", "Desktop", "AXButton", std::nullopt, false, true},
      {"desktop, editable", "Files", std::nullopt, "AXTextField", true, false, true},
      {"finder, not in front", "Finder", std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is cleared per case so links from the previous case cannot leak into this one.
    s().elements.clear();
    s().desktop_in_front = c.in_front;
    with_application(10, c.app);
    if (c.window_title) {
      element(1).attributes["AXFocusedWindow"] = ElementRef{3};
      element(3).attributes["AXTitle"] = TextValue{*c.window_title};
    }
    // A focused element is added only when a role or editability is given, so "no element" cases
    // have none.
    if (c.role || c.editable) {
      with_focused(10);
      if (c.role) element(2).attributes["AXRole"] = TextValue{*c.role};
      if (c.editable) element(2).attributes["AXEditable"] = BoolValue{*c.editable};
    }
    EXPECT_EQ(take().is_desktop_state, c.desktop);
  }
}

}  // namespace
}  // namespace morva_runner::executor::computer::testing
