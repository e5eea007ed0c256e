// An RGBA image (8 bits per channel, rows top to bottom) and the PNG decoder
// that makes one from compiled-in bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace morva_shell {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

[[nodiscard]] std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace morva_shell
