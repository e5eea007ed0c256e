/*
 * A test double for the platform layer. FakePlatform keeps one FakeState under its mutex, and
 * every operation reads it or logs into it: input events, attribute reads, captured display ids
 * and workspace queries. FakeInput takes that lock for each call, records a text event and moves
 * the shared pointer. On destruction it logs a release for every key still held. Failures are set
 * per operation name in state.failures, with a skip count. Element handles carry only an id that
 * indexes state.elements, and a live-handle counter shows whether any handle is leaked.
 */
#include "fake_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace morva_runner::platform::fake {
namespace {

// The counter it is given goes up when a handle is made and down when it is destroyed, so a test
// can check that no element handle outlives its use.
class FakeElementHandle final : public Element {
 public:
  FakeElementHandle(int id, std::atomic<int>& alive) : id_(id), alive_(alive) { ++alive_; }
  ~FakeElementHandle() override { --alive_; }
  FakeElementHandle(const FakeElementHandle&) = delete;
  FakeElementHandle& operator=(const FakeElementHandle&) = delete;

  int id() const { return id_; }

 private:
  int id_;
  std::atomic<int>& alive_;
};

// Precondition: the element was made by make_handle, since the static_cast does not check the
// type.
int id_of(const Element& element) {
  return static_cast<const FakeElementHandle&>(element).id();
}

}  // namespace

// The trailing return covers values outside the listed enumerators.
std::string button_name(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return "left";
    case MouseButton::middle:
      return "middle";
    case MouseButton::right:
      return "right";
  }
  return "?";
}

std::string key_event_name(const Key& key) {
  // Character keys are quoted, so the key 'a' is logged as 'a' with its quotes and cannot be
  // confused with a named key such as "end".
  if (const auto* c = std::get_if<CharacterKey>(&key)) return fmt::format("'{}'", c->character);
  switch (std::get<NamedKey>(key)) {
    case NamedKey::backspace:
      return "backspace";
    case NamedKey::caps_lock:
      return "caps_lock";
    case NamedKey::control:
      return "control";
    case NamedKey::forward_delete:
      return "forward_delete";
    case NamedKey::down_arrow:
      return "down_arrow";
    case NamedKey::end:
      return "end";
    case NamedKey::escape:
      return "escape";
    case NamedKey::f1:
      return "f1";
    case NamedKey::f2:
      return "f2";
    case NamedKey::f3:
      return "f3";
    case NamedKey::f4:
      return "f4";
    case NamedKey::f5:
      return "f5";
    case NamedKey::f6:
      return "f6";
    case NamedKey::f7:
      return "f7";
    case NamedKey::f8:
      return "f8";
    case NamedKey::f9:
      return "f9";
    case NamedKey::f10:
      return "f10";
    case NamedKey::f11:
      return "f11";
    case NamedKey::f12:
      return "f12";
    case NamedKey::home:
      return "home";
    case NamedKey::left_arrow:
      return "left_arrow";
    case NamedKey::command:
      return "command";
    case NamedKey::option:
      return "option";
    case NamedKey::page_down:
      return "page_down";
    case NamedKey::page_up:
      return "page_up";
    case NamedKey::return_key:
      return "return";
    case NamedKey::right_arrow:
      return "right_arrow";
    case NamedKey::shift:
      return "shift";
    case NamedKey::space:
      return "space";
    case NamedKey::tab:
      return "tab";
    case NamedKey::up_arrow:
      return "up_arrow";
  }
  return "?";
}

// The fake input: moves the shared pointer and records every event.
class FakeInput final : public InputFacility {
 public:
  explicit FakeInput(FakePlatform& platform) : platform_(platform) {}

  // Keys still down are released latest first, so pressing shift then 'a' logs release 'a' before
  // release shift.
  ~FakeInput() override {
    auto lock = platform_.lock();
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      platform_.record(fmt::format("release_key {}", key_event_name(*it)));
    }
    // Decremented under the same lock, matching the increment in create_input.
    --platform_.state_.inputs_alive;
  }
  FakeInput(const FakeInput&) = delete;
  FakeInput& operator=(const FakeInput&) = delete;

  std::expected<GlobalPoint, std::string> pointer_position() override {
    auto lock = platform_.lock();
    // A failure injected for this operation returns the error without logging an event.
    if (auto failure = platform_.take_failure("pointer_position")) {
      return std::unexpected(std::move(*failure));
    }
    return platform_.state_.pointer;
  }

  InputStatus move_relative(std::int32_t dx, std::int32_t dy) override {
    // Relative moves add to the shared pointer position: from (10, 10), a move of (5, -3) leaves
    // it at (15, 7).
    return run("move_relative", fmt::format("move_relative {} {}", dx, dy), [&](FakeState& s) {
      s.pointer.x += dx;
      s.pointer.y += dy;
    });
  }

  InputStatus move_absolute(GlobalPoint point) override {
    return run("move_absolute", fmt::format("move_absolute {} {}", point.x, point.y),
               [&](FakeState& s) { s.pointer = point; });
  }

  InputStatus press_button(MouseButton button) override {
    return run("press_button", "press " + button_name(button));
  }
  InputStatus release_button(MouseButton button) override {
    return run("release_button", "release " + button_name(button));
  }
  InputStatus click_button(MouseButton button) override {
    return run("click_button", "click " + button_name(button));
  }

  InputStatus scroll(ScrollAxis axis, std::int32_t lines) override {
    return run("scroll",
               fmt::format("scroll {} {}", axis == ScrollAxis::vertical ? "vertical" : "horizontal",
                           lines));
  }

  InputStatus type_text(std::string_view text) override {
    return run("type_text", fmt::format("type {}", text));
  }

  InputStatus press_key(const Key& key) override {
    auto result = run("press_key", "press_key " + key_event_name(key));
    // Only a successful press is tracked, so a failed press is not released on destruction.
    if (result) held_.push_back(key);
    return result;
  }

  InputStatus release_key(const Key& key) override {
    auto result = run("release_key", "release_key " + key_event_name(key));
    if (result) {
      // The search runs from the back, so with a key pressed twice one release removes only the
      // later entry; std::next(it).base() is the forward iterator to that same element.
      if (auto it = std::find(held_.rbegin(), held_.rend(), key); it != held_.rend()) {
        held_.erase(std::next(it).base());
      }
    }
    return result;
  }

  InputStatus click_key(const Key& key) override {
    return run("click_key", "click_key " + key_event_name(key));
  }

 private:
  // The default effect converts the captureless lambda to the function-pointer type, so calls that
  // change no state can omit it.
  template <class Effect = void (*)(FakeState&)>
  InputStatus run(
      const std::string& operation, std::string event, Effect effect = [](FakeState&) {}) {
    auto lock = platform_.lock();
    // On an injected failure, nothing is logged and the effect is not applied.
    if (auto failure = platform_.take_failure(operation)) {
      return std::unexpected(std::move(*failure));
    }
    platform_.record(std::move(event));
    effect(platform_.state_);
    return {};
  }

  FakePlatform& platform_;
  std::vector<Key> held_;
};

// Callers must already hold the platform mutex, since this method takes no lock itself.
std::optional<std::string> FakePlatform::take_failure(const std::string& name) {
  auto it = state_.failures.find(name);
  if (it == state_.failures.end()) return std::nullopt;
  // skip lets that many calls succeed first: with skip 2, the first two calls pass and the third
  // fails.
  if (it->second.skip > 0) {
    --it->second.skip;
    return std::nullopt;
  }
  // The entry is kept, so once skip reaches zero every later call fails with the same text.
  return it->second.text;
}

// Like take_failure, this expects the caller to hold the mutex.
void FakePlatform::record(std::string event) {
  state_.events.push_back(std::move(event));
}

std::string FakePlatform::platform_name() const {
  std::lock_guard lock{mutex_};
  return state_.platform_name;
}

bool FakePlatform::screen_capture_permission() {
  std::lock_guard lock{mutex_};
  return state_.screen_capture_granted;
}

bool FakePlatform::accessibility_permission() {
  std::lock_guard lock{mutex_};
  return state_.accessibility_granted;
}

std::expected<std::unique_ptr<InputFacility>, std::string> FakePlatform::create_input() {
  std::lock_guard lock{mutex_};
  // A set input_error fails every call and takes priority over a failure injected by name.
  if (state_.input_error) return std::unexpected(*state_.input_error);
  if (auto failure = take_failure("create_input")) return std::unexpected(std::move(*failure));
  ++state_.inputs_created;
  ++state_.inputs_alive;
  // The counters are raised before the facility is returned, so inputs_created counts only
  // successful creations.
  return std::make_unique<FakeInput>(*this);
}

std::expected<std::vector<DisplayInfo>, std::string> FakePlatform::displays() {
  std::lock_guard lock{mutex_};
  if (state_.displays_error) return std::unexpected(*state_.displays_error);
  return state_.displays;
}

std::expected<RgbaImage, std::string> FakePlatform::capture(const DisplayInfo& display) {
  std::lock_guard lock{mutex_};
  // The display id is logged before the error check, so a failed capture is still recorded.
  state_.captured.push_back(display.id);
  if (state_.capture_error) return std::unexpected(*state_.capture_error);
  RgbaImage image;
  // A size set in capture_sizes overrides the one derived from the display.
  if (auto it = state_.capture_sizes.find(display.id); it != state_.capture_sizes.end()) {
    image.width = it->second.first;
    image.height = it->second.second;
  } else {
    // Scale factors below 1 count as 1, and each side is at least one pixel: a 1440 × 900 display
    // at scale 2 gives 2880 × 1800.
    const double scale = std::max(1.0, static_cast<double>(display.scale_factor));
    image.width = std::max(1u, static_cast<std::uint32_t>(std::lround(display.width * scale)));
    image.height = std::max(1u, static_cast<std::uint32_t>(std::lround(display.height * scale)));
  }
  // A horizontal gradient, so scaled images are not trivially flat.
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      auto* p = &image.pixels[(std::size_t{y} * image.width + x) * 4];
      // Red rises from 0 to 255 across each row and green down the columns; for width 3 the reds
      // are 0, 127 and 255. The max(1u, ...) avoids a division by zero when a side is one pixel.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, image.width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1u, image.height - 1));
      p[2] = 128;
      p[3] = 255;
    }
  }
  return image;
}

// The caller must hold the mutex, since the handle increments the counter in the shared state.
ElementPtr FakePlatform::make_handle(int id) {
  return std::make_unique<FakeElementHandle>(id, state_.handles_alive);
}

ElementPtr FakePlatform::system_wide() {
  std::lock_guard lock{mutex_};
  // Id 0 stands for the system-wide element; when it is unavailable, callers get a null handle.
  if (!state_.system_wide_available) return nullptr;
  return make_handle(0);
}

std::optional<AttributeValue> FakePlatform::attribute(const Element& element,
                                                      std::string_view name) {
  std::lock_guard lock{mutex_};
  const int id = id_of(element);
  // Every read is logged as "id:name", even for an unknown element or a missing attribute.
  state_.attribute_reads.push_back(fmt::format("{}:{}", id, name));
  auto el = state_.elements.find(id);
  if (el == state_.elements.end()) return std::nullopt;
  const std::string key{name};
  // missing_reads hides an attribute for that many reads: with a count of 1, the first read
  // returns nullopt and the second finds the value.
  if (auto hidden = el->second.missing_reads.find(key);
      hidden != el->second.missing_reads.end() && hidden->second > 0) {
    --hidden->second;
    return std::nullopt;
  }
  auto attr = el->second.attributes.find(key);
  if (attr == el->second.attributes.end()) return std::nullopt;
  return std::visit(
      [&](const auto& value) -> std::optional<AttributeValue> {
        // An element reference becomes a new handle, which counts as alive until the caller drops
        // it.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, ElementRef>) {
          return AttributeValue{make_handle(value.id)};
        } else {
          return AttributeValue{value};
        }
      },
      attr->second);
}

std::optional<std::int32_t> FakePlatform::element_pid(const Element& element) {
  std::lock_guard lock{mutex_};
  auto el = state_.elements.find(id_of(element));
  if (el == state_.elements.end()) return std::nullopt;
  return el->second.pid;
}

std::optional<WorkspaceApp> FakePlatform::frontmost_application() {
  std::lock_guard lock{mutex_};
  // The counter is raised before the empty check, so queries made while the list is empty still
  // count.
  const auto n = state_.workspace_queries++;
  if (state_.workspace.empty()) return std::nullopt;
  // Answers play back the list one per query and then repeat its last entry: with two entries,
  // queries 0, 1 and 2 return entries 0, 1 and 1.
  const auto index =
      std::min<std::size_t>(static_cast<std::size_t>(n), state_.workspace.size() - 1);
  return state_.workspace[index];
}

std::optional<bool> FakePlatform::desktop_in_front() {
  std::lock_guard lock{mutex_};
  return state_.desktop_in_front;
}

// An unknown pid gives nullopt.
std::optional<std::string> FakePlatform::process_name(std::int32_t pid) {
  std::lock_guard lock{mutex_};
  auto it = state_.process_names.find(pid);
  if (it == state_.process_names.end()) return std::nullopt;
  return it->second;
}

}  // namespace morva_runner::platform::fake
