// The icon's PNG bytes, linked in as read-only data.
#include "tray/tray.hpp"

asm(".section .rodata\n"
    ".balign 16\n"
    "morva_tray_icon_png_begin:\n"
    ".incbin \"" MORVA_TRAY_ICON_PATH
    "\"\n"
    "morva_tray_icon_png_end:\n"
    ".previous\n");

extern "C" const std::uint8_t morva_tray_icon_png_begin[];
extern "C" const std::uint8_t morva_tray_icon_png_end[];

namespace morva_desktop::tray {

std::span<const std::uint8_t> icon_png() {
  return {morva_tray_icon_png_begin, morva_tray_icon_png_end};
}

}  // namespace morva_desktop::tray
