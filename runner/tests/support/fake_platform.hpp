// A scriptable platform for tests: displays, pointer, permissions,
// accessibility elements and failing operations are set up by the test, and
// every input event is recorded as a short text ("click left",
// "press_key shift"...). Thread-safe, so concurrent actions may share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morva_runner/platform/platform.hpp"

namespace morva_runner::platform::fake {

// An operation made to fail: the first `skip` calls succeed, the rest fail
// with `text`.
struct Failure {
  std::string text;
  int skip = 0;
};

// Attribute values of fake elements; an element attribute names another
// fake element by its id.
struct ElementRef {
  int id = 0;
};
using FakeValue = std::variant<OtherValue, TextValue, BoolValue, PointValue, SizeValue, ElementRef>;

struct FakeElement {
  std::map<std::string, FakeValue> attributes;
  std::optional<std::int32_t> pid;
  // An attribute listed here reads as missing for its first n reads.
  std::map<std::string, int> missing_reads;
};

// The whole scripted machine. Tests set the public fields (under no lock,
// before the code under test runs) and read the records afterwards.
struct FakeState {
  std::string platform_name = "linux";
  bool screen_capture_granted = true;
  bool accessibility_granted = true;

  std::vector<DisplayInfo> displays;
  std::optional<std::string> displays_error;
  std::optional<std::string> capture_error;
  // Captured image size per display id; default: the point size times the
  // scale factor (at least 1).
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> capture_sizes;
  std::vector<std::uint32_t> captured;  // display ids, in call order

  std::optional<std::string> input_error;  // create_input fails with it
  GlobalPoint pointer;
  std::map<std::string, Failure> failures;  // by operation name
  std::vector<std::string> events;
  int inputs_created = 0;
  int inputs_alive = 0;

  bool system_wide_available = true;
  std::map<int, FakeElement> elements;       // id 0 is the system-wide element
  std::atomic<int> handles_alive = 0;        // element handles not yet released
  std::vector<std::string> attribute_reads;  // "id:name"
  // Workspace answers, one per query; the last one repeats.
  std::vector<std::optional<WorkspaceApp>> workspace;
  int workspace_queries = 0;
  std::map<std::int32_t, std::string> process_names;
  std::optional<bool> desktop_in_front;  // nothing: the platform cannot tell
};

class FakePlatform final : public ComputerPlatform,
                           private DisplayFacility,
                           private AccessibilityFacility {
 public:
  FakePlatform() = default;

  // The scripted state; lock() guards it while code under test may run.
  FakeState& state() { return state_; }
  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock{mutex_}; }

  std::string platform_name() const override;
  bool screen_capture_permission() override;
  bool accessibility_permission() override;
  DisplayFacility& display() override { return *this; }
  AccessibilityFacility& accessibility() override { return *this; }
  std::expected<std::unique_ptr<InputFacility>, std::string> create_input() override;

 private:
  friend class FakeInput;

  // Both are called with the mutex held. take_failure consumes one call of
  // `name`'s scripted failure, if any.
  std::optional<std::string> take_failure(const std::string& name);
  void record(std::string event);

  std::expected<std::vector<DisplayInfo>, std::string> displays() override;
  std::expected<RgbaImage, std::string> capture(const DisplayInfo& display) override;

  ElementPtr system_wide() override;
  std::optional<AttributeValue> attribute(const Element& element, std::string_view name) override;
  std::optional<std::int32_t> element_pid(const Element& element) override;
  std::optional<WorkspaceApp> frontmost_application() override;
  std::optional<bool> desktop_in_front() override;
  std::optional<std::string> process_name(std::int32_t pid) override;

  ElementPtr make_handle(int id);

  mutable std::mutex mutex_;
  FakeState state_;
};

// Texts used in recorded events.
[[nodiscard]] std::string key_event_name(const Key& key);
[[nodiscard]] std::string button_name(MouseButton button);

}  // namespace morva_runner::platform::fake
