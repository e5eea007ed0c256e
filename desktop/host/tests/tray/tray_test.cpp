// The compiled-in status-bar image.
#include "tray/tray.hpp"

#include <gtest/gtest.h>

namespace morva_desktop::tray {
namespace {

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST(TrayIconTest, IsA512SquareRgbaPngThatDecodes) {
  auto png = icon_png();
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(be32(png, 16), 512u);  // IHDR width
  EXPECT_EQ(be32(png, 20), 512u);  // IHDR height
  EXPECT_EQ(png[24], 8);           // bits per channel
  EXPECT_EQ(png[25], 6);           // colour type: RGBA
  auto image = morva_shell::decode_png(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 512);
  EXPECT_EQ(image->height, 512);
  EXPECT_EQ(image->rgba.size(), 512u * 512u * 4u);
  // The corners are transparent and the middle is not.
  EXPECT_EQ(image->rgba[3], 0);
  EXPECT_EQ(image->rgba[(256 * 512 + 256) * 4 + 3], 255);
}

}  // namespace
}  // namespace morva_desktop::tray
