#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "morva_runner/executor/desktop_context.hpp"
#include "morva_runner/util/numeric.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::desktop_context::accessibility {
namespace {

using protocol::ComputerDesktopContextPayload;

constexpr int focus_reads = 3;
constexpr std::chrono::milliseconds focus_retry_pause{75};

constexpr std::size_t app_name_limit = 120;
constexpr std::size_t window_title_limit = 160;
constexpr std::size_t role_limit = 80;
constexpr std::size_t element_title_limit = 120;
constexpr std::size_t description_limit = 160;
constexpr std::size_t value_limit = 120;

std::optional<std::string> up_to_zero(std::string bytes) {
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  if (!util::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

ComputerDesktopContextPayload failure_snapshot(std::string error) {
  ComputerDesktopContextPayload snapshot;
  snapshot.capabilities = capabilities("unsupported", "unsupported", "unsupported");
  snapshot.collection_error = std::move(error);
  return snapshot;
}

std::optional<std::int32_t> positive_pid(AccessibilityFacility& ax, const ElementPtr& element) {
  if (!element) return std::nullopt;
  auto pid = ax.element_pid(*element);
  if (pid && *pid > 0) return pid;
  return std::nullopt;
}

bool same_pid(const std::optional<protocol::ComputerDesktopAppPayload>& app, std::int32_t pid) {
  return app && app->pid == static_cast<std::uint32_t>(pid);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

protocol::ComputerDesktopWindowPayload read_window(AccessibilityFacility& ax,
                                                   const Element& window) {
  return {truncate_text(copy_text(ax, window, "AXTitle"), window_title_limit),
          truncate_text(copy_text(ax, window, "AXRole"), role_limit),
          truncate_text(copy_text(ax, window, "AXSubrole"), role_limit), copy_bounds(ax, window)};
}

protocol::ComputerDesktopElementPayload read_element(AccessibilityFacility& ax,
                                                     const Element& element) {
  return {truncate_text(copy_text(ax, element, "AXRole"), role_limit),
          truncate_text(copy_text(ax, element, "AXSubrole"), role_limit),
          truncate_text(copy_text(ax, element, "AXTitle"), element_title_limit),
          truncate_text(copy_text(ax, element, "AXDescription"), description_limit),
          copy_bool(ax, element, "AXEditable"),
          copy_bool(ax, element, "AXEnabled"),
          copy_bool(ax, element, "AXFocused"),
          copy_bounds(ax, element),
          truncate_text(copy_text(ax, element, "AXValue"), value_limit)};
}

ElementPtr first_present(AccessibilityFacility& ax, const ElementPtr& element,
                         std::string_view first, std::string_view second) {
  if (!element) return nullptr;
  if (auto found = copy_element(ax, *element, first)) return found;
  return copy_element(ax, *element, second);
}

// `in_front`: what the platform says of the desktop; where it cannot tell,
// the file manager named "finder" in front stands for the desktop.
bool is_desktop(const ComputerDesktopContextPayload& s, std::optional<bool> in_front) {
  if (in_front ? !*in_front : !s.frontmost_app || !iequals_ascii(s.frontmost_app->name, "finder")) {
    return false;
  }
  if (s.focused_element && s.focused_element->editable == true) return false;
  if (!s.frontmost_window || !s.frontmost_window->title) return true;
  const auto& role = s.focused_element ? s.focused_element->role : std::nullopt;
  return role && (*role == "AXList" || *role == "AXGroup" || *role == "AXOutline" ||
                  *role == "AXScrollArea");
}

}  // namespace

ElementPtr copy_element(AccessibilityFacility& ax, const Element& element, std::string_view name) {
  auto value = ax.attribute(element, name);
  if (!value) return nullptr;
  if (auto* found = std::get_if<ElementPtr>(&*value)) return std::move(*found);
  return nullptr;
}

std::optional<std::string> copy_text(AccessibilityFacility& ax, const Element& element,
                                     std::string_view name) {
  auto value = ax.attribute(element, name);
  if (!value) return std::nullopt;
  auto* text = std::get_if<platform::TextValue>(&*value);
  if (!text) return std::nullopt;
  return up_to_zero(std::move(text->bytes));
}

std::optional<bool> copy_bool(AccessibilityFacility& ax, const Element& element,
                              std::string_view name) {
  auto value = ax.attribute(element, name);
  if (!value) return std::nullopt;
  if (auto* b = std::get_if<platform::BoolValue>(&*value)) return b->value;
  return std::nullopt;
}

std::optional<protocol::ComputerBoundsPayload> copy_bounds(AccessibilityFacility& ax,
                                                           const Element& element) {
  auto position = ax.attribute(element, "AXPosition");
  auto size = ax.attribute(element, "AXSize");
  if (!position || !size) return std::nullopt;
  const auto* p = std::get_if<platform::PointValue>(&*position);
  const auto* s = std::get_if<platform::SizeValue>(&*size);
  if (!p || !s) return std::nullopt;
  // NaN stays NaN through max and becomes 0 in the conversion.
  const auto non_negative = [](double v) { return v < 0 ? 0.0 : v; };
  return protocol::ComputerBoundsPayload{
      util::round_saturating<std::int32_t>(p->x), util::round_saturating<std::int32_t>(p->y),
      util::round_saturating<std::uint32_t>(non_negative(s->width)),
      util::round_saturating<std::uint32_t>(non_negative(s->height))};
}

std::optional<std::string> process_name_from_pid(AccessibilityFacility& ax, std::int32_t pid) {
  auto name = ax.process_name(pid);
  if (!name || name->empty()) return std::nullopt;
  return up_to_zero(std::move(*name));
}

std::optional<protocol::ComputerDesktopAppPayload> workspace_frontmost_app(
    AccessibilityFacility& ax) {
  auto app = ax.frontmost_application();
  if (!app || app->pid <= 0) return std::nullopt;
  protocol::ComputerDesktopAppPayload out;
  if (app->localized_name) {
    out.name = *app->localized_name;
  } else if (auto name = process_name_from_pid(ax, app->pid)) {
    out.name = std::move(*name);
  } else {
    out.name = fmt::format("pid:{}", app->pid);
  }
  out.bundle_id = std::move(app->bundle_id);
  out.pid = static_cast<std::uint32_t>(app->pid);
  return out;
}

ComputerDesktopContextPayload capture(AccessibilityFacility& ax, const util::Sleeper& sleep) {
  // Every element below is owned here and released on every way out.
  ElementPtr system = ax.system_wide();
  if (!system) return failure_snapshot("failed to create macOS accessibility root");

  const auto workspace_app = workspace_frontmost_app(ax);

  ElementPtr app_element;
  ElementPtr focused;
  for (int read = 0; read < focus_reads; ++read) {
    if (read > 0) sleep(focus_retry_pause);
    app_element = copy_element(ax, *system, "AXFocusedApplication");
    focused = copy_element(ax, *system, "AXFocusedUIElement");
    if (app_element || focused) break;
  }

  const std::optional<bool> desktop_in_front = ax.desktop_in_front();

  std::optional<std::int32_t> pid = positive_pid(ax, app_element);
  if (!pid) pid = positive_pid(ax, focused);
  if (!pid && workspace_app) pid = static_cast<std::int32_t>(workspace_app->pid);
  if (!pid) {
    // No application in front may well be the desktop in front.
    auto failed = failure_snapshot("failed to read frontmost application");
    if (desktop_in_front == true) failed.is_desktop_state = true;
    return failed;
  }

  ComputerDesktopContextPayload snapshot;
  if (workspace_app) {
    snapshot.frontmost_app = workspace_app;
  } else {
    protocol::ComputerDesktopAppPayload app;
    std::optional<std::string> name;
    if (app_element) name = truncate_text(copy_text(ax, *app_element, "AXTitle"), app_name_limit);
    if (!name) name = process_name_from_pid(ax, *pid);
    app.name = name ? std::move(*name) : fmt::format("pid:{}", *pid);
    app.pid = static_cast<std::uint32_t>(*pid);
    snapshot.frontmost_app = std::move(app);
  }

  const ElementPtr app_window = first_present(ax, app_element, "AXFocusedWindow", "AXMainWindow");
  const ElementPtr element_window = first_present(ax, focused, "AXWindow", "AXTopLevelUIElement");
  if (const auto& window = app_window ? app_window : element_window) {
    snapshot.frontmost_window = read_window(ax, *window);
  }
  if (focused) snapshot.focused_element = read_element(ax, *focused);
  snapshot.is_desktop_state = is_desktop(snapshot, desktop_in_front);

  std::string app_capability = "full";
  if (!app_element) {
    const auto first = workspace_frontmost_app(ax);
    const auto second = workspace_frontmost_app(ax);
    if (!same_pid(first, *pid)) {
      app_capability = "unsupported";
    } else if (!same_pid(second, *pid)) {
      app_capability = "partial";
    }
  }
  snapshot.capabilities = capabilities(std::move(app_capability),
                                       app_window       ? "full"
                                       : element_window ? "partial"
                                                        : "unsupported",
                                       focused ? "full" : "unsupported");

  if (!app_element) {
    snapshot.collection_error =
        same_pid(workspace_frontmost_app(ax), *pid)
            ? "accessibility frontmost application unavailable; recovered via NSWorkspace fallback"
            : "frontmost application temporarily unavailable; recovered via focused element "
              "fallback";
  }
  return snapshot;
}

}  // namespace morva_runner::executor::desktop_context::accessibility
