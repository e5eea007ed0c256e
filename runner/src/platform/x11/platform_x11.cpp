// The Linux platform aggregate. Permissions are what X11 really allows:
// screen capture is granted when the display opens and a pixel of it can be
// read, accessibility when synthetic input (XTest) is available.
#include <X11/extensions/XTest.h>

#include "accessibility_x11.hpp"
#include "display_x11.hpp"
#include "input_x11.hpp"
#include "morva_runner/platform/x11.hpp"

namespace morva_runner::platform {
namespace {

class X11Platform final : public ComputerPlatform {
 public:
  explicit X11Platform(std::optional<std::string> name)
      : name_(name), display_(name), accessibility_(name), probe_(name) {}

  std::string platform_name() const override { return "linux"; }

  bool screen_capture_permission() override { return display_.can_capture(); }

  bool accessibility_permission() override {
    auto ok = probe_.run([](x11::Connection& c) -> std::expected<bool, std::string> {
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      return XTestQueryExtension(c.get(), &event_base, &error_base, &major, &minor) != 0;
    });
    return ok && *ok;
  }

  DisplayFacility& display() override { return display_; }
  AccessibilityFacility& accessibility() override { return accessibility_; }

  std::expected<std::unique_ptr<InputFacility>, std::string> create_input() override {
    return x11::X11Input::create(name_);
  }

 private:
  std::optional<std::string> name_;
  x11::X11Display display_;
  x11::X11Accessibility accessibility_;
  x11::SharedConnection probe_;
};

}  // namespace

std::unique_ptr<ComputerPlatform> make_x11_platform(std::optional<std::string> display_name) {
  return std::make_unique<X11Platform>(std::move(display_name));
}

}  // namespace morva_runner::platform
