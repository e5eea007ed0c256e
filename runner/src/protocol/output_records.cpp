// Writing the output records. Each writer inserts its keys in ascending
// byte order, which is the order the service expects on the wire.
#include <cmath>

#include "morva_runner/protocol/json.hpp"

namespace morva_runner::protocol {
namespace {

// JSON has no infinities or NaN.
Json number_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json pair(const Point& point) {
  return Json::array({point.first, point.second});
}

template <class T>
void put_if(Json& object, const char* key, const std::optional<T>& value) {
  if (!value) return;
  if constexpr (std::is_same_v<T, Point>) {
    object[key] = pair(*value);
  } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string>) {
    object[key] = to_json(*value);
  } else {
    object[key] = *value;
  }
}

}  // namespace

Json to_json(const Response& r) {
  return {{"id", r.id}, {"payload", r.payload}, {"success", r.success}, {"type", r.type}};
}

Json to_json(const ErrorPayload& e) {
  return {{"error", e.error}};
}

Json to_json(const ExecResult& r) {
  return {{"exit_code", r.exit_code}, {"stderr", r.stderr_text}, {"stdout", r.stdout_text}};
}

Json to_json(const FileResult& r) {
  Json out = Json::object();
  put_if(out, "content", r.content);
  put_if(out, "data", r.data);
  return out;
}

Json to_json(const FileInfoResult& r) {
  Json out = {{"is_dir", r.is_dir}, {"name", r.name}, {"path", r.path}};
  put_if(out, "size", r.size);
  return out;
}

Json to_json(const SearchMatchResult& r) {
  return {{"content", r.content}, {"file", r.file}, {"line", r.line}};
}

Json to_json(const PtyOutputPayload& p) {
  return {{"data", p.data}, {"session_id", p.session_id}};
}

Json to_json(const PtyExitPayload& p) {
  return {{"exit_code", p.exit_code}, {"session_id", p.session_id}};
}

Json to_json(const InfoPayload& p) {
  Json out = Json::object();
  put_if(out, "computer_status", p.computer_status);
  out["os"] = p.os;
  if (!p.pty_sessions.empty()) out["pty_sessions"] = p.pty_sessions;
  out["work_dir"] = p.work_dir;
  return out;
}

Json to_json(const ComputerStatusPayload& p) {
  return {{"accessibility_permission", p.accessibility_permission},
          {"platform", p.platform},
          {"reason", p.reason ? Json(*p.reason) : Json(nullptr)},
          {"screen_capture_permission", p.screen_capture_permission},
          {"supported", p.supported}};
}

Json to_json(const ComputerActionResultPayload& p) {
  Json out = {{"action", p.action}};
  put_if(out, "cursor_position", p.cursor_position);
  put_if(out, "desktop_context", p.desktop_context);
  put_if(out, "error", p.error);
  out["screen"] = to_json(p.screen);
  put_if(out, "screenshot", p.screenshot);
  out["success"] = p.success;
  return out;
}

Json to_json(const ComputerScreenPayload& p) {
  return {{"capture_height_px", p.capture_height_px},
          {"capture_width_px", p.capture_width_px},
          {"display_height_px", p.display_height_px},
          {"display_id", p.display_id},
          {"display_origin_x_px", p.display_origin_x_px},
          {"display_origin_y_px", p.display_origin_y_px},
          {"display_scale_factor", number_or_null(p.display_scale_factor)},
          {"display_width_px", p.display_width_px}};
}

Json to_json(const ComputerScreenshotPayload& p) {
  return {{"base64", p.base64},
          {"data_url", p.data_url},
          {"media_type", p.media_type},
          {"scale_factor", number_or_null(p.scale_factor)},
          {"scaled_height_px", p.scaled_height_px},
          {"scaled_width_px", p.scaled_width_px}};
}

Json to_json(const ComputerBoundsPayload& b) {
  return {{"height", b.height}, {"width", b.width}, {"x", b.x}, {"y", b.y}};
}

Json to_json(const ComputerDesktopContextPayload& p) {
  Json out = {{"capabilities", to_json(p.capabilities)}};
  put_if(out, "collection_error", p.collection_error);
  put_if(out, "focused_element", p.focused_element);
  put_if(out, "frontmost_app", p.frontmost_app);
  put_if(out, "frontmost_window", p.frontmost_window);
  put_if(out, "is_desktop_state", p.is_desktop_state);
  return out;
}

Json to_json(const ComputerDesktopAppPayload& p) {
  Json out = Json::object();
  put_if(out, "bundle_id", p.bundle_id);
  out["name"] = p.name;
  out["pid"] = p.pid;
  return out;
}

Json to_json(const ComputerDesktopWindowPayload& p) {
  Json out = Json::object();
  put_if(out, "bounds", p.bounds);
  put_if(out, "role", p.role);
  put_if(out, "subrole", p.subrole);
  put_if(out, "title", p.title);
  return out;
}

Json to_json(const ComputerDesktopElementPayload& p) {
  Json out = Json::object();
  put_if(out, "bounds", p.bounds);
  put_if(out, "description", p.description);
  put_if(out, "editable", p.editable);
  put_if(out, "enabled", p.enabled);
  put_if(out, "focused", p.focused);
  put_if(out, "role", p.role);
  put_if(out, "subrole", p.subrole);
  put_if(out, "title", p.title);
  put_if(out, "value_preview", p.value_preview);
  return out;
}

Json to_json(const ComputerDesktopCapabilitiesPayload& p) {
  return {{"focused_element", p.focused_element},
          {"frontmost_app", p.frontmost_app},
          {"frontmost_window", p.frontmost_window}};
}

}  // namespace morva_runner::protocol
