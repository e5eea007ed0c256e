// Images made by the page, held as RGBA resources, and the readers that turn
// an argument into an image for icons.
#pragma once

#include <expected>
#include <morva_shell/image.hpp>
#include <morva_shell/invoke.hpp>
#include <span>
#include <string>

#include "resources.hpp"

namespace morva_shell::plugins {

struct ImageResource : Resource {
  explicit ImageResource(Image i) : image(std::move(i)) {}
  Image image;
};

// PNG, JPEG or any other format the pixbuf loaders know, as RGBA.
[[nodiscard]] std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes);

// A byte array given as JSON numbers 0-255.
[[nodiscard]] std::expected<Bytes, std::string> json_bytes(const Json& value);

// An icon argument: an image resource id, an encoded image as a byte array,
// or {rgba, width, height}.
[[nodiscard]] std::expected<Image, std::string> image_from_arg(const AppHandle& app,
                                                               const Json& value);

}  // namespace morva_shell::plugins
