// Display facility: the active displays in the pointer's global space and a
// capture of one of them. Shared by concurrent actions, so implementations
// must be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "morva_runner/platform/image.hpp"

namespace morva_runner::platform {

// One active display. Coordinates and sizes are in points of the global
// pointer space; the main display's top-left corner is 0, 0.
struct DisplayInfo {
  std::uint32_t id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale_factor = 1.0f;  // pixels per point; 1.0 when unknown
  bool is_primary = false;

  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

class DisplayFacility {
 public:
  virtual ~DisplayFacility() = default;

  // Every active display, in no particular order; an empty list is not an
  // error here. The error text is passed on to the user unchanged.
  [[nodiscard]] virtual std::expected<std::vector<DisplayInfo>, std::string> displays() = 0;

  // The display's current content as RGBA (image.hpp) at its pixel size (any size is accepted;
  // the caller scales it).
  [[nodiscard]] virtual std::expected<RgbaImage, std::string> capture(
      const DisplayInfo& display) = 0;
};

}  // namespace morva_runner::platform
