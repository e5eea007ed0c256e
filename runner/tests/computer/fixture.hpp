// A fake platform with one 1440 × 900 main display and a sleeper that
// records instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fake_platform.hpp"
#include "morva_runner/executor/computer.hpp"
#include "morva_runner/util/sleeper.hpp"

namespace morva_runner::executor::computer::testing {

using platform::DisplayInfo;
using platform::fake::FakePlatform;

inline DisplayInfo display(std::uint32_t id, std::int32_t x, std::int32_t y, std::uint32_t w,
                           std::uint32_t h, bool primary = false, float scale = 1.0f) {
  return DisplayInfo{id, x, y, w, h, scale, primary};
}

class FakeComputer : public ::testing::Test {
 protected:
  FakeComputer() {
    auto& s = fake_.state();
    s.displays = {display(1, 0, 0, 1440, 900, true, 2.0f)};
    // A frontmost application, so the snapshot needs no retries.
    s.elements[0].attributes["AXFocusedApplication"] = platform::fake::ElementRef{1};
    s.elements[1].pid = 42;
    s.elements[1].attributes["AXTitle"] = platform::TextValue{"Editor"};
  }

  platform::fake::FakeState& state() { return fake_.state(); }

  util::Sleeper sleeper() {
    return [this](std::chrono::milliseconds ms) { sleeps_.push_back(ms.count()); };
  }

  auto run(protocol::ComputerActionPayload request) {
    return perform_action_blocking(fake_, request, sleeper());
  }

  static protocol::ComputerActionPayload action(std::string name) {
    protocol::ComputerActionPayload p;
    p.action = std::move(name);
    return p;
  }

  FakePlatform fake_;
  std::vector<long> sleeps_;
};

}  // namespace morva_runner::executor::computer::testing
