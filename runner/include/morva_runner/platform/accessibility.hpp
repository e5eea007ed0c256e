// Accessibility facility: the system-wide element, element attributes by
// name, the process of an element, the frontmost application and process
// names. Shared by concurrent actions, so it must be thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morva_runner::platform {

// An element handle owned by the caller; destroying it releases it.
class Element {
 public:
  virtual ~Element() = default;
};

using ElementPtr = std::unique_ptr<Element>;

// Attribute values, by kind. Text holds the raw bytes as delivered (the
// caller checks UTF-8). A value of any other kind (a number, a list...) is
// OtherValue.
struct TextValue {
  std::string bytes;
};
struct BoolValue {
  bool value = false;
};
struct PointValue {
  double x = 0;
  double y = 0;
};
struct SizeValue {
  double width = 0;
  double height = 0;
};
struct OtherValue {};

using AttributeValue =
    std::variant<OtherValue, TextValue, BoolValue, PointValue, SizeValue, ElementPtr>;

// The frontmost application as the workspace reports it; fields the
// workspace does not know are absent.
struct WorkspaceApp {
  std::optional<std::string> localized_name;
  std::optional<std::string> bundle_id;
  std::int32_t pid = 0;
};

class AccessibilityFacility {
 public:
  virtual ~AccessibilityFacility() = default;

  // The system-wide element, or nothing when it cannot be created.
  [[nodiscard]] virtual ElementPtr system_wide() = 0;

  // The attribute's value, or nothing when it is missing or unreadable.
  // Attribute names are the "AX..." names (AXFocusedApplication, AXTitle...).
  [[nodiscard]] virtual std::optional<AttributeValue> attribute(const Element& element,
                                                                std::string_view name) = 0;

  // The process that owns the element, or nothing when it cannot be read.
  [[nodiscard]] virtual std::optional<std::int32_t> element_pid(const Element& element) = 0;

  // A fresh query of the workspace's frontmost application.
  [[nodiscard]] virtual std::optional<WorkspaceApp> frontmost_application() = 0;

  // Whether the desktop itself is in front: no application window is
  // active, or the active window is the desktop's own. Nothing when the
  // platform cannot tell; the snapshot then takes a file manager named
  // "finder" in front as the desktop.
  [[nodiscard]] virtual std::optional<bool> desktop_in_front() = 0;

  // The raw name bytes of a process (possibly with a trailing zero), or
  // nothing when the process is unknown.
  [[nodiscard]] virtual std::optional<std::string> process_name(std::int32_t pid) = 0;
};

}  // namespace morva_runner::platform
