/*
 * Exercises the computer-action executor against a fake desktop through the FakeComputer fixture.
 * Each test shapes the fake through state() (displays, pointer, failures, capture sizes), builds a
 * request with action(), calls run() and checks the result or error text, the input events the
 * fake recorded, and the delays gathered in sleeps_. Request coordinates are screenshot pixels,
 * while the fake records relative moves in global points. The numbers in the tests fit a 1356x848
 * screenshot over a 1440x900 primary display: 678 * 1440 / 1356 = 720. Several tests also require
 * inputs_alive to return to zero after a run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "morva_runner/util/base64.hpp"

namespace morva_runner::executor::computer::testing {
namespace {

using protocol::Point;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class Actions : public FakeComputer {};

// The name is trimmed of surrounding whitespace but its case is kept, so "Screenshot" is rejected,
// and a name that is only whitespace is treated as absent.
TEST_F(Actions, TrimsTheNameAndMatchesItExactly) {
  auto shot = run(action("\tscreenshot "));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->action, "screenshot");

  EXPECT_EQ(run(action("Screenshot")).error(), "unsupported computer action: Screenshot");
  EXPECT_EQ(run(action(" zoom ")).error(), "unsupported computer action: zoom");
  EXPECT_EQ(run(action(" \n")).error(), "action is required");
  EXPECT_EQ(state().inputs_alive, 0);
}

TEST_F(Actions, ChecksRunInTheirStatedOrder) {
  // The display is checked before the action name, the input before fields.
  auto bad_display = action("zoom");
  bad_display.display_id = "display:7";
  EXPECT_EQ(run(bad_display).error(), "display `display:7` is not available");

  // An empty display list, and then a display error, each stop the run before the unknown name
  // "zoom" is looked at.
  state().displays = {};
  EXPECT_EQ(run(action("zoom")).error(), "no display detected");
  state().displays_error = "no screen";
  EXPECT_EQ(run(action("zoom")).error(), "no screen");
  // displays_error is still set here, yet the error is about the empty name, so that check comes
  // before the display lookup.
  EXPECT_EQ(run(action("")).error(), "action is required");

  state().displays_error.reset();
  state().displays = {display(1, 0, 0, 100, 100, true)};
  // Once input cannot be initialized, type and drag report that failure rather than their missing
  // text or coordinates, and cursor_position needs input as well.
  state().input_error = "XTest missing";
  EXPECT_EQ(run(action("type")).error(), "failed to initialize desktop input backend");
  EXPECT_EQ(run(action("drag")).error(), "failed to initialize desktop input backend");
  EXPECT_EQ(run(action("cursor_position")).error(), "failed to initialize desktop input backend");
}

// Both actions succeed with input unavailable; neither reports a cursor, and a wait with no
// duration sleeps 500 ms.
TEST_F(Actions, ScreenshotAndWaitWorkWithoutInput) {
  state().input_error = "XTest missing";
  auto shot = run(action("screenshot"));
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(shot->screenshot);
  EXPECT_FALSE(shot->cursor_position);

  auto wait = run(action("wait"));
  ASSERT_TRUE(wait) << wait.error();
  EXPECT_FALSE(wait->cursor_position);
  EXPECT_THAT(sleeps_, ElementsAre(500));
}

// Each case resets the pointer to the origin and clears events and sleeps, so the recorded events
// and the single settle delay belong to one run.
TEST_F(Actions, PerformsEachInputActionAndSettles) {
  struct Case {
    std::string name;
    std::optional<Point> coordinate;
    std::vector<std::string> events;
    long settle;
  };
  // [678, 424] on the 1356 x 848 screenshot is the point (720, 450).
  const Point middle{678, 424};
  // Clicks without a coordinate send no move, double and triple clicks repeat the left click, and
  // mouse down or up send press or release. A move to where the pointer already is sends nothing
  // but still settles.
  const std::vector<Case> cases = {
      {"mouse_move", middle, {"move_relative 720 450"}, 60},
      {"left_click", middle, {"move_relative 720 450", "click left"}, 180},
      {"left_click", std::nullopt, {"click left"}, 180},
      {"right_click", std::nullopt, {"click right"}, 180},
      {"middle_click", middle, {"move_relative 720 450", "click middle"}, 180},
      {"double_click", std::nullopt, {"click left", "click left"}, 180},
      {"triple_click", std::nullopt, {"click left", "click left", "click left"}, 180},
      {"left_mouse_down", middle, {"move_relative 720 450", "press left"}, 200},
      {"left_mouse_up", std::nullopt, {"release left"}, 200},
      {"mouse_move", Point{0, 0}, {}, 60},  // already there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state().pointer = {0, 0};
    state().events.clear();
    sleeps_.clear();
    auto request = action(c.name);
    request.coordinate = c.coordinate;
    request.button = "right";  // accepted, never read
    auto result = run(request);
    ASSERT_TRUE(result) << result.error();
    EXPECT_THAT(state().events, ElementsAreArray(c.events));
    EXPECT_THAT(sleeps_, ElementsAre(c.settle));
    EXPECT_TRUE(result->success);
    EXPECT_TRUE(result->desktop_context);
    EXPECT_EQ(result->screen.display_id, "primary:1");
    EXPECT_FALSE(result->screenshot);
    EXPECT_FALSE(result->error);
  }
  EXPECT_EQ(state().inputs_alive, 0);
}

// 1355 * 1440 / 1356 ≈ 1438.94 rounds to 1439, and 847 * 900 / 848 ≈ 898.94 rounds to 899. Mapping
// that point back gives the requested pixel again.
TEST_F(Actions, ReportsThePointerInScreenshotPixelsAfterTheAction) {
  auto request = action("mouse_move");
  request.coordinate = Point{1355, 847};
  auto result = run(request);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(state().pointer, (platform::GlobalPoint{1439, 899}));
  EXPECT_EQ(result->cursor_position, (Point{1355, 847}));
}

// Valid x runs from 0 to 1355, so 1356 is one past the edge. Drag needs both coordinates and
// bounds-checks the second. Each problem is caught before any event is sent.
TEST_F(Actions, CoordinateProblemsSendNothing) {
  struct Case {
    std::string name;
    std::optional<Point> coordinate, coordinate2;
    std::string error;
  };
  const std::string outside =
      "coordinate [1356, 0] is outside the current screenshot bounds 1356x848";
  const std::string required = "coordinate is required for this action";
  const std::vector<Case> cases = {
      {"mouse_move", std::nullopt, std::nullopt, required},
      {"mouse_move", Point{1356, 0}, std::nullopt, outside},
      {"left_click", Point{1356, 0}, std::nullopt, outside},
      {"left_mouse_down", Point{1356, 0}, std::nullopt, outside},
      {"drag", Point{10, 10}, std::nullopt, required},
      {"drag", std::nullopt, Point{10, 10}, required},
      {"drag", Point{10, 10}, Point{1356, 0}, outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = action(c.name);
    request.coordinate = c.coordinate;
    request.coordinate2 = c.coordinate2;
    EXPECT_EQ(run(request).error(), c.error);
    EXPECT_THAT(state().events, IsEmpty());
  }
}

// On a 1280x800 display the screenshot equals points, so there is no scaling, and the pointer
// already sits at the start, so there is no initial move. 240/24 = 10 and 48/24 = 2 per step, with
// an 8 ms pause after each step and then the 200 ms settle.
TEST_F(Actions, DragGlidesInTwentyFourSteps) {
  state().displays = {display(1, 0, 0, 1280, 800, true)};  // screenshot = points
  auto request = action("drag");
  request.coordinate = Point{0, 0};
  request.coordinate2 = Point{240, 48};
  auto result = run(request);
  ASSERT_TRUE(result) << result.error();

  std::vector<std::string> expected = {"press left"};
  for (int i = 0; i < 24; ++i) expected.push_back("move_relative 10 2");
  expected.push_back("release left");
  EXPECT_THAT(state().events, ElementsAreArray(expected));
  std::vector<long> sleeps(24, 8);
  sleeps.push_back(200);
  EXPECT_THAT(sleeps_, ElementsAreArray(sleeps));
  EXPECT_EQ(state().pointer, (platform::GlobalPoint{240, 48}));
}

// The pointer starts at (5,5), so reaching the drag start costs a move of -5 -5 before the press.
TEST_F(Actions, DragRoundsIntermediatePointsAndReleasesAfterAFailedMove) {
  state().displays = {display(1, 0, 0, 1280, 800, true)};
  state().pointer = {5, 5};
  auto request = action("drag");
  request.coordinate = Point{0, 0};
  request.coordinate2 = Point{1, 0};
  ASSERT_TRUE(run(request));
  // 1/24 .. 11/24 round to 0, 12/24 rounds away from zero to 1.
  EXPECT_THAT(state().events, ElementsAre("move_relative -5 -5", "press left", "move_relative 1 0",
                                          "release left"));

  state().events.clear();
  // A count of 1 lets one move_relative succeed and fails the next. The move from (1,0) back to
  // the start succeeds, the first glide step fails, and left is still released before the error is
  // returned.
  state().failures["move_relative"] = {"pointer grabbed", 1};
  request.coordinate2 = Point{100, 0};
  EXPECT_EQ(run(request).error(), "pointer grabbed");
  EXPECT_THAT(state().events, ElementsAre("move_relative -1 0", "press left", "release left"));
}

// Horizontal scroll is sent before vertical, and an axis that is zero or absent sends nothing.
TEST_F(Actions, ScrollsHorizontallyThenVertically) {
  struct Case {
    std::optional<std::int32_t> x, y;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {0, 3, {"scroll vertical 3"}},
      {-2, 5, {"scroll horizontal -2", "scroll vertical 5"}},
      {4, std::nullopt, {"scroll horizontal 4"}},
      {std::nullopt, std::nullopt, {}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{c.x, c.y}));
    state().events.clear();
    auto request = action("scroll");
    request.scroll_x = c.x;
    request.scroll_y = c.y;
    ASSERT_TRUE(run(request));
    EXPECT_THAT(state().events, ElementsAreArray(c.events));
  }
  // With no count given, the first scroll call fails and its message becomes the action's error.
  state().failures["scroll"] = {"no wheel"};
  auto request = action("scroll");
  request.scroll_x = 1;
  request.scroll_y = 1;
  EXPECT_EQ(run(request).error(), "no wheel");
}

// Absent text is an error but empty text succeeds without an event. Text is passed through
// unchanged, including leading spaces, non-ASCII characters and the newline, and then settles 90
// ms.
TEST_F(Actions, TypesTextUnchanged) {
  auto request = action("type");
  EXPECT_EQ(run(request).error(), "text is required for type");

  request.text = "";
  ASSERT_TRUE(run(request));
  EXPECT_THAT(state().events, IsEmpty());

  request.text = "  h\u00e9llo \u2603\n";
  sleeps_.clear();
  ASSERT_TRUE(run(request));
  EXPECT_THAT(state().events, ElementsAre("type   h\u00e9llo \u2603\n"));
  EXPECT_THAT(sleeps_, ElementsAre(90));
}

// The modifier is pressed before the unknown key is rejected, then released, so the failed chord
// leaves nothing held; a valid chord is press, click, release.
TEST_F(Actions, KeyActionLeavesNoKeyHeld) {
  auto request = action("key");
  request.key = "cmd+xyz";
  EXPECT_EQ(run(request).error(), "unsupported key: xyz");
  EXPECT_THAT(state().events, ElementsAre("press_key command", "release_key command"));
  EXPECT_EQ(state().inputs_alive, 0);

  state().events.clear();
  request.key = "ctrl+c";
  ASSERT_TRUE(run(request));
  EXPECT_THAT(state().events,
              ElementsAre("press_key control", "click_key 'c'", "release_key control"));
}

// Absent gives 500 ms, anything above 10000 is clamped to 10000, and 0 produces no sleep at all.
TEST_F(Actions, WaitIsCappedAtTenSeconds) {
  struct Case {
    std::optional<std::uint64_t> duration;
    std::vector<long> sleeps;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {500}}, {60'000, {10'000}}, {10'000, {10'000}}, {250, {250}}, {0, {}}}) {
    SCOPED_TRACE(c.duration.value_or(-1));
    sleeps_.clear();
    auto request = action("wait");
    request.duration_ms = c.duration;
    ASSERT_TRUE(run(request));
    EXPECT_THAT(sleeps_, ElementsAreArray(c.sleeps));
  }
}

// Display 2 starts at x = 1440, so the pointer (1500,10) lies on it. With primary:1 requested, the
// pointer is off that display, so no cursor is reported and nothing settles.
TEST_F(Actions, CursorPositionReportsAtOnce) {
  state().displays.push_back(display(2, 1440, 0, 800, 600));
  state().pointer = {1500, 10};
  auto request = action("cursor_position");
  request.display_id = "primary:1";
  auto off = run(request);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->cursor_position);
  EXPECT_TRUE(off->desktop_context);
  EXPECT_THAT(sleeps_, IsEmpty());

  // 1500 - 1440 = 60 gives (60,10), unscaled because an 800x600 display keeps its size as a
  // screenshot.
  request.display_id.reset();  // the pointer picks display 2
  auto on = run(request);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->screen.display_id, "display:2");
  EXPECT_EQ(on->cursor_position, (Point{60, 10}));
}

// 10 * 1440 / 1356 ≈ 10.62 and 10 * 900 / 848 ≈ 10.61 both round to 11. The failing pointer query
// comes after the move was sent and still turns the run into an error.
TEST_F(Actions, APointerFailureAfterTheInputEndsTheAction) {
  // The first query (target choice) and the move's query succeed.
  state().failures["pointer_position"] = {"pointer lost", 2};
  auto request = action("mouse_move");
  request.coordinate = Point{10, 10};
  EXPECT_EQ(run(request).error(), "pointer lost");
  EXPECT_THAT(state().events, ElementsAre("move_relative 11 11"));
}

// The decoded base64 must begin with the PNG signature, display 1 is captured once, a screenshot
// does not settle, and the pointer at the origin is reported.
TEST_F(Actions, ScreenshotIsAScaledPngInBase64) {
  auto result = run(action("screenshot"));
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->screenshot);
  const auto& shot = *result->screenshot;
  EXPECT_EQ(shot.media_type, "image/png");
  EXPECT_EQ(shot.scaled_width_px, 1356u);
  EXPECT_EQ(shot.scaled_height_px, 848u);
  EXPECT_DOUBLE_EQ(shot.scale_factor, 0.4709951377170325);
  EXPECT_EQ(shot.data_url, "data:image/png;base64," + shot.base64);
  auto png = util::base64_decode(shot.base64);
  ASSERT_TRUE(png);
  EXPECT_THAT(*png, StartsWith("\x89PNG\r\n\x1a\n"));
  EXPECT_THAT(state().captured, ElementsAre(1));
  EXPECT_THAT(sleeps_, IsEmpty());
  EXPECT_EQ(result->cursor_position, (Point{0, 0}));
}

TEST_F(Actions, ScreenshotKeepsAnImageOfTheRightSizeAndFitsOthers) {
  // A capture already at screenshot size is used as it is; a capture of
  // another shape is fitted inside the screenshot size.
  state().displays = {display(1, 0, 0, 800, 600, true)};
  state().capture_sizes[1] = {800, 600};
  auto same = run(action("screenshot"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->screenshot->scaled_width_px, 800u);
  EXPECT_EQ(same->screenshot->scaled_height_px, 600u);

  // A 1600x600 capture fitted into 800x600 keeps its 8:3 shape as 800x300, and the reported scale
  // factor stays 1.0 although the capture was halved.
  state().capture_sizes[1] = {1600, 600};
  auto wide = run(action("screenshot"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->screenshot->scaled_width_px, 800u);
  EXPECT_EQ(wide->screenshot->scaled_height_px, 300u);
  EXPECT_EQ(wide->screenshot->scale_factor, 1.0);

  // A capture error is returned verbatim.
  state().capture_error = "capture refused";
  EXPECT_EQ(run(action("screenshot")).error(), "capture refused");
}

}  // namespace
}  // namespace morva_runner::executor::computer::testing
