// The platform under computer use: display, accessibility and permission
// facilities and the factory of input facilities. The real Linux aggregate
// and the fake for tests both implement it; one instance serves every
// action, from several threads at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "morva_runner/platform/accessibility.hpp"
#include "morva_runner/platform/display.hpp"
#include "morva_runner/platform/input.hpp"

namespace morva_runner::platform {

class ComputerPlatform {
 public:
  virtual ~ComputerPlatform() = default;

  // The platform's name as reported in the status ("linux").
  [[nodiscard]] virtual std::string platform_name() const = 0;

  // Permission checks; neither asks the user anything.
  [[nodiscard]] virtual bool screen_capture_permission() = 0;
  [[nodiscard]] virtual bool accessibility_permission() = 0;

  [[nodiscard]] virtual DisplayFacility& display() = 0;
  [[nodiscard]] virtual AccessibilityFacility& accessibility() = 0;

  // A new input facility with default settings, or why there is none.
  [[nodiscard]] virtual std::expected<std::unique_ptr<InputFacility>, std::string>
  create_input() = 0;
};

}  // namespace morva_runner::platform
