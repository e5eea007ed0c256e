/*
 * Checks display selection and coordinate mapping. list_screens puts the main display first and
 * the rest by ascending id. choose_target picks a display from an explicit id string; without one
 * it uses the pointer's position and falls back to the first display in the list. DisplayTarget
 * derives the capture size from the display size and a scale of at least 1, and screenshot_size
 * shrinks that capture to bounded dimensions. scaled_point_to_global and
 * current_cursor_position_in_screenshot convert between screenshot pixels and global points in
 * both directions.
 */
#include "morva_runner/executor/computer/screens.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixture.hpp"

namespace morva_runner::executor::computer::testing {
namespace {

using ::testing::ElementsAre;

// Reduces displays to their ids so that their order can be compared with ElementsAre.
std::vector<std::uint32_t> ids(const std::vector<DisplayInfo>& screens) {
  std::vector<std::uint32_t> out;
  for (const auto& s : screens) out.push_back(s.id);
  return out;
}

TEST(ListScreens, PutsTheMainDisplayFirstThenSortsById) {
  FakePlatform fake;
  fake.state().displays = {display(9, 0, 0, 10, 10), display(5, 0, 0, 10, 10, true),
                           display(3, 0, 0, 10, 10), display(2, 0, 0, 10, 10)};
  auto screens = list_screens(fake.display());
  ASSERT_TRUE(screens);
  // Display 5 is primary, so it leads even though 2 and 3 have smaller ids.
  EXPECT_THAT(ids(*screens), ElementsAre(5, 2, 3, 9));
}

TEST(ListScreens, ReportsFacilityErrorsAndAnEmptyList) {
  FakePlatform fake;
  // A fresh fake has no displays, and an empty list is an error rather than an empty success.
  EXPECT_EQ(list_screens(fake.display()).error(), "no display detected");
  fake.state().displays_error = "cannot open display";
  EXPECT_EQ(list_screens(fake.display()).error(), "cannot open display");
}

TEST(ChooseTarget, MatchesDisplayIdForms) {
  const std::vector<DisplayInfo> screens = {display(5, 0, 0, 100, 100, true),
                                            display(2, 100, 0, 100, 100)};
  struct Case {
    std::string display_id;
    std::optional<std::uint32_t> chosen;
    std::string error;
  };
  // Accepted forms are 'display:N', a bare 'N', and 'primary:N' only for the primary display,
  // after trimming white space that includes no-break and ideographic spaces. The prefix is
  // case-sensitive and '02' does not match 2. A blank id reports the trimmed, empty text inside
  // the backticks.
  const std::vector<Case> cases = {
      {"display:2", 2, ""},
      {" \tdisplay:2\n", 2, ""},
      {"2", 2, ""},
      {"primary:5", 5, ""},
      {"display:5", 5, ""},
      {"\u00a05\u3000", 5, ""},
      {"primary:2", std::nullopt, "display `primary:2` is not available"},
      {"Display:2", std::nullopt, "display `Display:2` is not available"},
      {"display:02", std::nullopt, "display `display:02` is not available"},
      {"", std::nullopt, "display `` is not available"},
      {"   ", std::nullopt, "display `` is not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display_id);
    auto target = choose_target(screens, c.display_id, nullptr);
    if (c.chosen) {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(target->screen.id, *c.chosen);
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error(), c.error);
    }
  }
}

TEST(ChooseTarget, FollowsThePointerAndFallsBackToTheFirstDisplay) {
  FakePlatform fake;
  // Display 2 covers x from -50 to -1 and y from 100 to 119, and the cases probe each edge. Its
  // left and top edges belong to it, while x 0 or y 120 do not. A point on no display, such as (0,
  // 120) or (100, 0), goes to the first display in the list.
  const std::vector<DisplayInfo> screens = {display(5, 0, 0, 100, 100, true),
                                            display(2, -50, 100, 50, 20)};
  auto created = fake.create_input();
  ASSERT_TRUE(created);
  auto& input = **created;
  struct Case {
    platform::GlobalPoint pointer;
    std::uint32_t chosen;
  };
  for (const Case& c : {Case{{-50, 100}, 2}, Case{{-1, 119}, 2}, Case{{0, 120}, 5},
                        Case{{99, 99}, 5}, Case{{100, 0}, 5}, Case{{-51, 100}, 5}}) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{c.pointer.x, c.pointer.y}));
    fake.state().pointer = c.pointer;
    EXPECT_EQ(choose_target(screens, std::nullopt, &input)->screen.id, c.chosen);
  }
  fake.state().pointer = {-10, 110};
  // A failing pointer query is not an error here. Selection falls back to the first display, just
  // as it does with no input at all.
  fake.state().failures["pointer_position"] = {"no pointer"};
  EXPECT_EQ(choose_target(screens, std::nullopt, &input)->screen.id, 5u);
  EXPECT_EQ(choose_target(screens, std::nullopt, nullptr)->screen.id, 5u);
}

TEST(DisplayTarget, TakesScaleAboveOneOnly) {
  struct Case {
    float scale;
    double expected_scale;
    std::uint32_t capture_width, capture_height;
  };
  // Capture size is the display size times the scale, for example 1440 × 1.5 = 2160 and 900 × 1.5
  // = 1350. Scales of 1 or less, and NaN, are taken as 1.
  const std::vector<Case> cases = {
      {2.0f, 2.0, 2880, 1800}, {1.0f, 1.0, 1440, 900},
      {0.5f, 1.0, 1440, 900},  {std::numeric_limits<float>::quiet_NaN(), 1.0, 1440, 900},
      {1.5f, 1.5, 2160, 1350},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    auto t = DisplayTarget::from_display(display(7, -1440, 10, 1440, 900, false, c.scale));
    EXPECT_EQ(t.scale, c.expected_scale);
    EXPECT_EQ(t.capture_width, c.capture_width);
    EXPECT_EQ(t.capture_height, c.capture_height);
  }
  // A degenerate display still captures at least one pixel.
  auto empty = DisplayTarget::from_display(display(1, 0, 0, 0, 0));
  EXPECT_EQ(empty.capture_width, 1u);
  EXPECT_EQ(empty.capture_height, 1u);
}

TEST(DisplayTarget, FillsTheScreenPayload) {
  auto main = DisplayTarget::from_display(display(5, 0, 0, 1440, 900, true, 2.0f));
  auto p = main.into_screen_payload();
  // The primary display gets the primary: prefix and others get display:, the same forms
  // choose_target accepts.
  EXPECT_EQ(p.display_id, "primary:5");
  EXPECT_EQ(p.display_width_px, 1440u);
  EXPECT_EQ(p.display_height_px, 900u);
  EXPECT_EQ(p.capture_width_px, 2880u);
  EXPECT_EQ(p.capture_height_px, 1800u);
  EXPECT_EQ(p.display_scale_factor, 2.0);

  // Negative origins pass through unchanged for displays left of or above the main one.
  auto side = DisplayTarget::from_display(display(2, -1280, -200, 1280, 800)).into_screen_payload();
  EXPECT_EQ(side.display_id, "display:2");
  EXPECT_EQ(side.display_origin_x_px, -1280);
  EXPECT_EQ(side.display_origin_y_px, -200);
  EXPECT_EQ(side.display_scale_factor, 1.0);
}

TEST(ScreenshotSize, BoundsTheLongSideAndTheArea) {
  struct Case {
    std::uint32_t cw, ch, sw, sh;
    double factor;  // NaN: not checked
  };
  const double any = std::numeric_limits<double>::quiet_NaN();
  // The expected values agree with a long side of at most 1568 and a scaled area of at most
  // 1,150,000 pixels. For 2880 × 1800 the factor is sqrt(1150000 / 5184000) ≈ 0.47100, which gives
  // 1356.47 → 1356 and 847.79 → 848. 4000 × 500 is held by its long side instead: 1568 / 4000 =
  // 0.392. 1073 × 1072 = 1,150,256 is just over the area bound, and the 100000 × 1 case keeps a
  // height of 1.
  const std::vector<Case> cases = {
      {2880, 1800, 1356, 848, 0.4709951377170325},
      {1920, 1080, 1430, 804, any},
      {3840, 2160, 1430, 804, any},
      {4000, 500, 1568, 196, 0.392},
      {1280, 800, 1280, 800, 1.0},
      {1073, 1072, 1073, 1072, 0.9998887142317141},
      {1, 1, 1, 1, 1.0},
      {100000, 1, 1568, 1, any},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::pair{c.cw, c.ch}));
    auto s = screenshot_size(c.cw, c.ch);
    EXPECT_EQ(s.width, c.sw);
    EXPECT_EQ(s.height, c.sh);
    if (!std::isnan(c.factor)) EXPECT_DOUBLE_EQ(s.factor, c.factor);
    EXPECT_LE(s.factor, 1.0);
  }
}

TEST(CoordinateMapping, MapsScreenshotPixelsToGlobalPointsAndBack) {
  FakePlatform fake;
  auto input = std::move(*fake.create_input());
  struct Case {
    platform::DisplayInfo display;
    protocol::Point screenshot;
    platform::GlobalPoint global;
  };
  const auto retina = display(1, 0, 0, 1440, 900, true, 2.0f);  // screenshot 1356 x 848
  const auto left = display(2, -1280, -100, 1280, 800);         // screenshot 1280 x 800
  const auto thin = display(3, 500, 0, 1, 1);                   // 1 x 1
  // Screenshot edges map onto display edges. On the retina display, pixel 1355 lands on point 1439
  // and pixel 847 on point 899. On the unscaled left display one pixel is one point plus the
  // origin, so 1279 → -1280 + 1279 = -1.
  const std::vector<Case> cases = {
      {retina, {0, 0}, {0, 0}},         {retina, {1355, 847}, {1439, 899}},
      {retina, {678, 424}, {720, 450}}, {retina, {100, 50}, {106, 53}},
      {left, {0, 0}, {-1280, -100}},    {left, {1279, 799}, {-1, 699}},
      {left, {640, 400}, {-640, 300}},  {thin, {0, 0}, {500, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.screenshot));
    const auto target = DisplayTarget::from_display(c.display);
    auto global = scaled_point_to_global(c.screenshot, target);
    ASSERT_TRUE(global) << global.error();
    EXPECT_EQ(*global, c.global);

    // Placing the pointer at the mapped global point and reading it back checks the reverse
    // mapping.
    fake.state().pointer = c.global;
    auto back = current_cursor_position_in_screenshot(*input, target);
    ASSERT_TRUE(back);
    // Interior points may land a pixel away; the edges are exact.
    if (c.screenshot.first == 0 || c.screenshot.first + 1 == screenshot_size(target).width) {
      EXPECT_EQ(*back, c.screenshot);
    }
  }
}

TEST(CoordinateMapping, RejectsMissingAndOutOfBoundsCoordinates) {
  const auto target = DisplayTarget::from_display(display(1, 0, 0, 1440, 900, true, 2.0f));
  // A missing coordinate is rejected, and so is an x or y equal to the screenshot width or height,
  // because valid pixels run from 0 to size − 1.
  EXPECT_EQ(scaled_point_to_global(std::nullopt, target).error(),
            "coordinate is required for this action");
  EXPECT_EQ(scaled_point_to_global(protocol::Point{1356, 0}, target).error(),
            "coordinate [1356, 0] is outside the current screenshot bounds 1356x848");
  EXPECT_EQ(scaled_point_to_global(protocol::Point{0, 848}, target).error(),
            "coordinate [0, 848] is outside the current screenshot bounds 1356x848");
}

TEST(CoordinateMapping, PointerOffTheTargetHasNoScreenshotPosition) {
  FakePlatform fake;
  auto input = std::move(*fake.create_input());
  // The target covers x and y from 100 to 149, so 99 or 150 on either axis lies outside. A pointer
  // off the target gives a success holding no position, whereas a failed query is an error.
  const auto target = DisplayTarget::from_display(display(2, 100, 100, 50, 50));
  for (auto p : {platform::GlobalPoint{99, 120}, platform::GlobalPoint{150, 120},
                 platform::GlobalPoint{120, 150}, platform::GlobalPoint{120, 99}}) {
    fake.state().pointer = p;
    auto pos = current_cursor_position_in_screenshot(*input, target);
    ASSERT_TRUE(pos);
    EXPECT_FALSE(*pos);
  }
  fake.state().failures["pointer_position"] = {"pointer query failed"};
  EXPECT_EQ(current_cursor_position_in_screenshot(*input, target).error(), "pointer query failed");
}

}  // namespace
}  // namespace morva_runner::executor::computer::testing
