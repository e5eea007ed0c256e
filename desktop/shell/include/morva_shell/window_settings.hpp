// What the shell needs to create one window with its web view. Sizes are
// logical points.
#pragma once

#include <optional>
#include <string>

namespace morva_shell {

struct WindowSettings {
  std::string label;
  std::string title;
  std::string url;  // a path under the app scheme, e.g. "index.html"
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool create = true;
};

}  // namespace morva_shell
