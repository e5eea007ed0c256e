// The only place that calls the image facility.
#include <fmt/format.h>

#include <string_view>

#include "morva_runner/executor/computer/screens.hpp"
#include "morva_runner/platform/image.hpp"
#include "morva_runner/util/base64.hpp"

namespace morva_runner::executor::computer {

std::expected<protocol::ComputerScreenshotPayload, std::string> take_screenshot(
    platform::DisplayFacility& display, const DisplayTarget& target) {
  auto image = display.capture(target.screen);
  if (!image) return std::unexpected(std::move(image.error()));
  const auto size = screenshot_size(target);
  if (image->width != size.width || image->height != size.height) {
    auto resized = platform::resize_to_fit(*image, {size.width, size.height});
    if (!resized) return std::unexpected(std::move(resized.error()));
    image = std::move(resized);
  }
  auto png = platform::encode_png(*image);
  if (!png) return std::unexpected(std::move(png.error()));

  protocol::ComputerScreenshotPayload shot;
  shot.media_type = "image/png";
  shot.base64 = util::base64_encode(
      std::string_view{reinterpret_cast<const char*>(png->data()), png->size()});
  shot.data_url = fmt::format("data:image/png;base64,{}", shot.base64);
  shot.scaled_width_px = image->width;
  shot.scaled_height_px = image->height;
  shot.scale_factor = size.factor;
  return shot;
}

}  // namespace morva_runner::executor::computer
