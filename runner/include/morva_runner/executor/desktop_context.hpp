// The desktop snapshot attached to every computer-use result: frontmost
// application, its window, the focused element and how much of it could be
// read. Built over the accessibility facility; it never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morva_runner/platform/accessibility.hpp"
#include "morva_runner/protocol/computer_records.hpp"
#include "morva_runner/util/sleeper.hpp"

namespace morva_runner::executor::desktop_context {

// The trimmed text cut to `limit` characters (Unicode scalar values) plus
// "..." when longer; nothing when absent or blank.
[[nodiscard]] std::optional<std::string> truncate_text(const std::optional<std::string>& text,
                                                       std::size_t limit);

[[nodiscard]] protocol::ComputerDesktopCapabilitiesPayload capabilities(
    std::string frontmost_app, std::string frontmost_window, std::string focused_element);

}  // namespace morva_runner::executor::desktop_context

// The snapshot read through the accessibility facility.
namespace morva_runner::executor::desktop_context::accessibility {

using platform::AccessibilityFacility;
using platform::Element;
using platform::ElementPtr;

// Takes the snapshot. Missing elements are retried twice, 75 ms apart,
// through `sleep`.
[[nodiscard]] protocol::ComputerDesktopContextPayload capture(AccessibilityFacility& ax,
                                                              const util::Sleeper& sleep);

// The element an attribute names, or nothing when it is missing or holds
// another kind of value.
[[nodiscard]] ElementPtr copy_element(AccessibilityFacility& ax, const Element& element,
                                      std::string_view name);

// The attribute as text: only a text value up to its first zero byte that is
// valid UTF-8.
[[nodiscard]] std::optional<std::string> copy_text(AccessibilityFacility& ax,
                                                   const Element& element, std::string_view name);

[[nodiscard]] std::optional<bool> copy_bool(AccessibilityFacility& ax, const Element& element,
                                            std::string_view name);

// "AXPosition" and "AXSize" as rounded, saturated bounds; nothing unless
// both are present and of the point and size kinds.
[[nodiscard]] std::optional<protocol::ComputerBoundsPayload> copy_bounds(AccessibilityFacility& ax,
                                                                         const Element& element);

// A process's name up to its first zero byte, when it is valid UTF-8.
[[nodiscard]] std::optional<std::string> process_name_from_pid(AccessibilityFacility& ax,
                                                               std::int32_t pid);

// The workspace's frontmost application (name falling back to the process
// name, then "pid:N"); nothing for a process identifier of 0 or less.
[[nodiscard]] std::optional<protocol::ComputerDesktopAppPayload> workspace_frontmost_app(
    AccessibilityFacility& ax);

}  // namespace morva_runner::executor::desktop_context::accessibility
