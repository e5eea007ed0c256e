/*
 * Checks the asynchronous perform_action entry point on the fixture's fake platform, run to
 * completion on a runtime. When the support probe fails, the request is refused with the probe's
 * reason, and no input event or capture happens. When the probe passes, the action runs and its
 * result names the action. An unknown action name comes back as an error that names the action.
 */
#include "morva_runner/executor/computer/gate.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "morva_runner/runtime/runtime.hpp"

namespace morva_runner::executor::computer::testing {
namespace {

class Gate : public FakeComputer {
 protected:
  auto gate(protocol::ComputerActionPayload request) {
    // block_on waits for the coroutine's result. The request is moved in, so callers pass
    // temporaries or copies.
    return runtime_.block_on(perform_action(fake_, std::move(request), sleeper()));
  }
  runtime::Runtime runtime_{2};
};

TEST_F(Gate, RefusesWithTheProbesReasonAndPerformsNothing) {
  // Withdrawing only screen capture is enough for the probe to report the platform as unsupported.
  state().screen_capture_granted = false;
  auto request = action("left_click");
  EXPECT_EQ(gate(request).error(), "screen capture permission is required");
  EXPECT_TRUE(state().events.empty());
  EXPECT_TRUE(state().captured.empty());
}

TEST_F(Gate, RunsTheActionWhenSupported) {
  auto result = gate(action("left_click"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->action, "left_click");
  EXPECT_EQ(state().events, std::vector<std::string>{"click left"});
  EXPECT_EQ(gate(action("bogus")).error(), "unsupported computer action: bogus");
}

}  // namespace
}  // namespace morva_runner::executor::computer::testing
