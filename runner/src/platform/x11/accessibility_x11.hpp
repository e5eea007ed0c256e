// The accessibility view of an X11 desktop: the active window
// (_NET_ACTIVE_WINDOW, else the top-level window holding the input focus)
// as the focused application's window, its process (_NET_WM_PID) as the
// application. When that process serves the accessibility bus, its active
// window and the focused accessible in it come from there; otherwise the
// window is described from its X properties and the focused element is
// missing, so the snapshot reports it as unsupported.
#pragma once

#include <optional>
#include <string>

#include "accessibility_atspi.hpp"
#include "connection_x11.hpp"
#include "morva_runner/platform/accessibility.hpp"

namespace morva_runner::platform::x11 {

struct FocusLookup;
struct X11Element;

class X11Accessibility final : public AccessibilityFacility {
 public:
  explicit X11Accessibility(std::optional<std::string> name, AtspiOptions options = {});

  ElementPtr system_wide() override;
  std::optional<AttributeValue> attribute(const Element& element, std::string_view name) override;
  std::optional<std::int32_t> element_pid(const Element& element) override;
  std::optional<WorkspaceApp> frontmost_application() override;
  // No window active, or the active one of the desktop's type.
  std::optional<bool> desktop_in_front() override;
  std::optional<std::string> process_name(std::int32_t pid) override;

 private:
  // Characters of an accessible's text read for its value preview.
  static constexpr std::size_t text_chars = 1024;

  const std::optional<AtspiFocus>& focus_of(FocusLookup& lookup, std::int32_t pid);
  std::optional<AttributeValue> accessible_attribute(const X11Element& e, std::string_view name);

  SharedConnection connection_;
  AtspiBus atspi_;
};

}  // namespace morva_runner::platform::x11
