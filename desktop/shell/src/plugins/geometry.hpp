// Conversions from GDK's logical points to the physical pixels that the
// window and web-view commands answer with, and the monitor record.
#pragma once

#include <cmath>
#include <morva_shell/invoke.hpp>
#include <string>

namespace morva_shell::plugins {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

[[nodiscard]] inline long to_physical(double logical, double scale) {
  return std::lround(logical * scale);
}

[[nodiscard]] inline Json physical_position(double x, double y, double scale) {
  return Json{{"x", to_physical(x, scale)}, {"y", to_physical(y, scale)}};
}

[[nodiscard]] inline Json physical_size(double width, double height, double scale) {
  return Json{{"width", to_physical(width, scale)}, {"height", to_physical(height, scale)}};
}

// `geometry` and `work_area` in logical points.
[[nodiscard]] inline Json monitor_json(const std::string& name, const Rect& geometry,
                                       const Rect& work_area, double scale) {
  return Json{{"name", name.empty() ? Json(nullptr) : Json(name)},
              {"size", physical_size(geometry.width, geometry.height, scale)},
              {"position", physical_position(geometry.x, geometry.y, scale)},
              {"workArea",
               {{"position", physical_position(work_area.x, work_area.y, scale)},
                {"size", physical_size(work_area.width, work_area.height, scale)}}},
              {"scaleFactor", scale}};
}

// Whether the physical point lies on the monitor whose logical geometry is given.
[[nodiscard]] inline bool contains_physical(const Rect& geometry, double scale, double x,
                                            double y) {
  const double left = geometry.x * scale, top = geometry.y * scale;
  return x >= left && y >= top && x < left + geometry.width * scale &&
         y < top + geometry.height * scale;
}

}  // namespace morva_shell::plugins
