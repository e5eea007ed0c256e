// The image facility: Lanczos-3 resizing and in-memory PNG encoding of 8-bit
// RGBA images. Pure computation, safe to call from any thread; failures are
// texts.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace morva_runner::platform {

// Row-major 8-bit RGBA, four bytes per pixel, rows without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The largest size of the same aspect ratio inside box_width x box_height:
// ratio = min(box_w / w, box_h / h), each side max(1, round(side * ratio)),
// halves away from zero. Enlarges when the box is bigger than the image.
[[nodiscard]] ImageSize fit_within(ImageSize image, ImageSize box) noexcept;

// Resamples to exactly `size` with a separable three-lobe Lanczos filter.
// Colours are filtered premultiplied by alpha when the image is not opaque.
[[nodiscard]] std::expected<RgbaImage, std::string> resize_lanczos3(const RgbaImage& image,
                                                                    ImageSize size);

// resize_lanczos3 to fit_within(image, box); an image that already has that
// size is returned as a copy.
[[nodiscard]] std::expected<RgbaImage, std::string> resize_to_fit(const RgbaImage& image,
                                                                  ImageSize box);

// The image as a complete PNG file (8-bit RGBA, not interlaced).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(
    const RgbaImage& image);

}  // namespace morva_runner::platform
