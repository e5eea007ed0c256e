// The accessibility view X11 can give honestly: the active window
// (_NET_ACTIVE_WINDOW, else the top-level window holding the input focus)
// as the focused application's window, its process (_NET_WM_PID) as the
// application, and the window's title and bounds. X11 knows nothing of the
// element inside a window that has the focus, so AXFocusedUIElement is
// always missing and the snapshot reports the element as unsupported.
#pragma once

#include <optional>
#include <string>

#include "connection_x11.hpp"
#include "morva_runner/executor/platform/accessibility.hpp"

namespace morva_runner::executor::platform::x11 {

class X11Accessibility final : public AccessibilityFacility {
 public:
  explicit X11Accessibility(std::optional<std::string> name);

  ElementPtr system_wide() override;
  std::optional<AttributeValue> attribute(const Element& element, std::string_view name) override;
  std::optional<std::int32_t> element_pid(const Element& element) override;
  std::optional<WorkspaceApp> frontmost_application() override;
  std::optional<std::string> process_name(std::int32_t pid) override;

 private:
  SharedConnection connection_;
};

}  // namespace morva_runner::executor::platform::x11
