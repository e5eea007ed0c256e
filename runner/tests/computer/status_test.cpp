/*
 * Checks how computer_use_status turns the fake's permissions, display list and input backend into
 * a support verdict. A display enumeration problem, including an empty list, outranks an input
 * backend failure, which in turn outranks missing permissions. When both permissions are missing,
 * one combined reason is given. The permission fields report granted or denied whatever the reason
 * is, and the platform name is copied from the platform.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace morva_runner::executor::computer::testing {
namespace {

TEST(ComputerUseStatus, ReasonFollowsTheFirstProblem) {
  struct Case {
    const char* name;
    bool screen, access;
    bool has_display;
    std::optional<std::string> displays_error, input_error;
    bool supported;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"all good", true, true, true, {}, {}, true, std::nullopt},
      {"no accessibility",
       true,
       false,
       true,
       {},
       {},
       false,
       "accessibility permission is required"},
      {"no capture", false, true, true, {}, {}, false, "screen capture permission is required"},
      {"neither",
       false,
       false,
       true,
       {},
       {},
       false,
       "screen capture and accessibility permissions are required"},
      {"no display", false, false, false, {}, {}, false, "failed to enumerate desktop displays"},
      {"enumeration error", true, true, true, "XRandR missing", "no input", false,
       "failed to enumerate desktop displays"},
      {"input error",
       false,
       true,
       true,
       {},
       "XTest missing",
       false,
       "failed to initialize desktop input backend: XTest missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    auto& s = fake.state();
    s.screen_capture_granted = c.screen;
    s.accessibility_granted = c.access;
    // Without this the fake has no displays, and the probe treats that the same as an enumeration
    // error.
    if (c.has_display) s.displays = {display(1, 0, 0, 800, 600, true)};
    s.displays_error = c.displays_error;
    s.input_error = c.input_error;

    const auto status = computer_use_status(fake);
    EXPECT_EQ(status.supported, c.supported);
    EXPECT_EQ(status.reason, c.reason);
    // A fresh fake reports linux unless platform_name is changed, as the next test does.
    EXPECT_EQ(status.platform, "linux");
    EXPECT_EQ(status.screen_capture_permission, c.screen ? "granted" : "denied");
    EXPECT_EQ(status.accessibility_permission, c.access ? "granted" : "denied");
    EXPECT_EQ(s.inputs_alive, 0);  // the probe's input is discarded at once
  }
}

TEST(ComputerUseStatus, PlatformNameComesFromThePlatform) {
  FakePlatform fake;
  fake.state().platform_name = "elsewhere";
  EXPECT_EQ(computer_use_status(fake).platform, "elsewhere");
}

}  // namespace
}  // namespace morva_runner::executor::computer::testing
