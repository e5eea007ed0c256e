/*
 * Decodes an in-memory PNG into an Image of 8-bit RGBA pixels with libpng's simplified API. Either
 * failure returns the library's message after "decode png: ".
 */
#include <png.h>

#include <cstring>
#include <morva_shell/image.hpp>

namespace morva_shell {

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    std::string message = std::string("decode png: ") + image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  // With RGBA set and stride 0, rows are packed at 4 bytes per pixel, so a 2×3 image needs 24
  // bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = std::string("decode png: ") + image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

}  // namespace morva_shell
