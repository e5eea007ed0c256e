// Computer-use records. Included by records.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva_runner::protocol {

using Point = std::pair<std::uint32_t, std::uint32_t>;  // x, y; JSON [x, y]

struct ComputerActionPayload {
  std::string action;
  std::optional<std::string> display_id;
  std::optional<Point> coordinate;
  std::optional<Point> coordinate2;
  std::optional<std::string> text;
  std::optional<std::string> key;
  std::optional<std::int32_t> scroll_x;
  std::optional<std::int32_t> scroll_y;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> button;
};

struct ComputerStatusPayload {
  bool supported = false;
  std::string platform;
  std::string screen_capture_permission;
  std::string accessibility_permission;
  std::optional<std::string> reason;  // written as null when absent
};

struct ComputerScreenPayload {
  std::string display_id;
  std::int32_t display_origin_x_px = 0;
  std::int32_t display_origin_y_px = 0;
  std::uint32_t display_width_px = 0;
  std::uint32_t display_height_px = 0;
  std::uint32_t capture_width_px = 0;
  std::uint32_t capture_height_px = 0;
  double display_scale_factor = 1.0;  // non-finite written as null
};

struct ComputerScreenshotPayload {
  std::string media_type;
  std::string base64;
  std::string data_url;
  std::uint32_t scaled_width_px = 0;
  std::uint32_t scaled_height_px = 0;
  double scale_factor = 1.0;  // non-finite written as null
};

struct ComputerBoundsPayload {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ComputerDesktopAppPayload {
  std::string name;
  std::optional<std::string> bundle_id;
  std::uint32_t pid = 0;
};

struct ComputerDesktopWindowPayload {
  std::optional<std::string> title;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<ComputerBoundsPayload> bounds;
};

struct ComputerDesktopElementPayload {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<bool> editable;
  std::optional<bool> enabled;
  std::optional<bool> focused;
  std::optional<ComputerBoundsPayload> bounds;
  std::optional<std::string> value_preview;
};

struct ComputerDesktopCapabilitiesPayload {
  std::string frontmost_app;  // "full", "partial" or "unsupported"
  std::string frontmost_window;
  std::string focused_element;
};

struct ComputerDesktopContextPayload {
  std::optional<ComputerDesktopAppPayload> frontmost_app;
  std::optional<ComputerDesktopWindowPayload> frontmost_window;
  std::optional<ComputerDesktopElementPayload> focused_element;
  std::optional<bool> is_desktop_state;
  ComputerDesktopCapabilitiesPayload capabilities;
  std::optional<std::string> collection_error;
};

struct ComputerActionResultPayload {
  bool success = false;
  std::string action;
  std::optional<ComputerScreenshotPayload> screenshot;
  ComputerScreenPayload screen;
  std::optional<Point> cursor_position;
  std::optional<ComputerDesktopContextPayload> desktop_context;
  std::optional<std::string> error;
};

struct InfoPayload {
  std::string os;
  std::string work_dir;
  std::vector<std::string> pty_sessions;  // omitted when empty
  std::optional<ComputerStatusPayload> computer_status;
};

}  // namespace morva_runner::protocol
