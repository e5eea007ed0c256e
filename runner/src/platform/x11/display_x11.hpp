// The display facility on X11: RandR monitors as displays (scale factor 1)
// and captures of the root window through shared memory, or XGetImage
// where shared memory is unavailable.
#pragma once

#include <optional>
#include <string>

#include "connection_x11.hpp"
#include "morva_runner/platform/display.hpp"

namespace morva_runner::platform::x11 {

class X11Display final : public DisplayFacility {
 public:
  explicit X11Display(std::optional<std::string> name);
  ~X11Display() override;

  std::expected<std::vector<DisplayInfo>, std::string> displays() override;
  std::expected<RgbaImage, std::string> capture(const DisplayInfo& display) override;

  // True when the display opens and one pixel of it can be read.
  [[nodiscard]] bool can_capture();

 private:
  SharedConnection connection_;
};

}  // namespace morva_runner::platform::x11
