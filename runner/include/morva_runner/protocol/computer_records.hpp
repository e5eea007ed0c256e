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
  bool operator==(const ComputerActionPayload&) const = default;
};

struct ComputerStatusPayload {
  bool supported = false;
  std::string platform;
  std::string screen_capture_permission;
  std::string accessibility_permission;
  std::optional<std::string> reason;  // written as null when absent
  bool operator==(const ComputerStatusPayload&) const = default;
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
  bool operator==(const ComputerScreenPayload&) const = default;
};

struct ComputerScreenshotPayload {
  std::string media_type;
  std::string base64;
  std::string data_url;
  std::uint32_t scaled_width_px = 0;
  std::uint32_t scaled_height_px = 0;
  double scale_factor = 1.0;  // non-finite written as null
  bool operator==(const ComputerScreenshotPayload&) const = default;
};

struct ComputerBoundsPayload {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ComputerBoundsPayload&) const = default;
};

struct ComputerDesktopAppPayload {
  std::string name;
  std::optional<std::string> bundle_id;
  std::uint32_t pid = 0;
  bool operator==(const ComputerDesktopAppPayload&) const = default;
};

struct ComputerDesktopWindowPayload {
  std::optional<std::string> title;
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<ComputerBoundsPayload> bounds;
  bool operator==(const ComputerDesktopWindowPayload&) const = default;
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
  bool operator==(const ComputerDesktopElementPayload&) const = default;
};

struct ComputerDesktopCapabilitiesPayload {
  std::string frontmost_app;  // "full", "partial" or "unsupported"
  std::string frontmost_window;
  std::string focused_element;
  bool operator==(const ComputerDesktopCapabilitiesPayload&) const = default;
};

struct ComputerDesktopContextPayload {
  std::optional<ComputerDesktopAppPayload> frontmost_app;
  std::optional<ComputerDesktopWindowPayload> frontmost_window;
  std::optional<ComputerDesktopElementPayload> focused_element;
  std::optional<bool> is_desktop_state;
  ComputerDesktopCapabilitiesPayload capabilities;
  std::optional<std::string> collection_error;
  bool operator==(const ComputerDesktopContextPayload&) const = default;
};

struct ComputerActionResultPayload {
  bool success = false;
  std::string action;
  std::optional<ComputerScreenshotPayload> screenshot;
  ComputerScreenPayload screen;
  std::optional<Point> cursor_position;
  std::optional<ComputerDesktopContextPayload> desktop_context;
  std::optional<std::string> error;
  bool operator==(const ComputerActionResultPayload&) const = default;
};

struct InfoPayload {
  std::string os;
  std::string work_dir;
  std::vector<std::string> pty_sessions;  // omitted when empty
  std::optional<ComputerStatusPayload> computer_status;
  bool operator==(const InfoPayload&) const = default;
};

}  // namespace morva_runner::protocol
