// A deterministic screen-like test image: window chrome, lines of text-like
// glyph runs, gradients and a noisy photo-like area.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "morva_runner/platform/image.hpp"

namespace bench_screenshot {

using morva_runner::platform::RgbaImage;

// Builds the image in one pass of layers, each drawn over the last: a full-screen gradient, a menu
// bar, a window with title bar and three buttons, text lines inside the window, then a noisy panel
// and a bar chart to its right.
inline RgbaImage make_screen_image(std::uint32_t w, std::uint32_t h) {
  // Every byte starts at 255; put never writes the fourth byte, so alpha stays opaque everywhere.
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
  // A fixed seed makes each call with the same size give the same pixels.
  std::mt19937 rng(20260101);
  auto put = [&](std::uint32_t x, std::uint32_t y, int r, int g, int b) {
    std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
    p[0] = static_cast<std::uint8_t>(r);
    p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(b);
  };
  auto rect = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, int r,
                  int g, int b) {
    // Only the far edges are clipped with min, so a rectangle may run past the right or bottom
    // edge of the image.
    for (std::uint32_t y = y0; y < std::min(y1, h); ++y)
      for (std::uint32_t x = x0; x < std::min(x1, w); ++x) put(x, y, r, g, b);
  };

  // Desktop gradient, menu bar, a window with title bar.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      put(x, y, 40 + 60 * x / w, 70 + 90 * y / h, 140 + 80 * (x + y) / (w + h));
  rect(0, 0, w, 48, 236, 236, 236);
  // At 2880x1800 the window is at (180, 150), 1800 by 1500 pixels.
  const std::uint32_t wx = w / 16, wy = h / 12, ww = w * 5 / 8, wh = h * 5 / 6;
  rect(wx, wy, wx + ww, wy + wh, 252, 252, 252);
  rect(wx, wy, wx + ww, wy + 56, 224, 224, 228);
  for (int i = 0; i < 3; ++i)
    rect(wx + 24 + i * 40, wy + 18, wx + 48 + i * 40, wy + 40, 255, 95 + i * 60, 87);

  // Text: lines of word-like runs of glyph strokes.
  std::uniform_int_distribution<int> word_len(2, 11), glyph_w(9, 15), gap(10, 22);
  // A text line is 24 pixels tall, one every 38 pixels, and the loop stops once a line and a small
  // margin no longer fit above the window's bottom edge.
  for (std::uint32_t ly = wy + 90; ly + 30 < wy + wh; ly += 38) {
    std::uint32_t x = wx + 40;
    // About one line in nine is drawn in the blue link colour.
    const bool link = rng() % 9 == 0;
    // A new word starts only with 200 pixels to spare; the widest word, 11 glyphs of 15 plus 2
    // pixels, takes 187, so it stays inside the window.
    while (x + 200 < wx + ww) {
      const int n = word_len(rng);
      for (int g = 0; g < n; ++g) {
        const int gw = glyph_w(rng);
        const unsigned shape = rng();
        for (int gy = 0; gy < 24; ++gy) {
          for (int gx = 0; gx < gw; ++gx) {
            // The glyph is a 3 by 6 grid of 5 by 4 cells; bit (gy/4)*3 + gx/5 of shape, 0 to 17,
            // turns a cell on, drawn as its two left columns and top row.
            const bool stroke =
                ((shape >> ((gy / 4) * 3 + gx / 5)) & 1) != 0 && (gx % 5 < 2 || gy % 4 == 0);
            if (stroke) put(x + gx, ly + gy, link ? 20 : 30, link ? 90 : 30, link ? 200 : 35);
          }
        }
        x += gw + 2;
      }
      x += gap(rng);
    }
  }

  // Side panel: a photo-like area of smooth colour with noise.
  const std::uint32_t px = wx + ww + w / 32, py = wy, pw = w - px - w / 32, ph = h / 2;
  std::normal_distribution<double> noise(0.0, 18.0);
  for (std::uint32_t y = py; y < py + ph; ++y) {
    for (std::uint32_t x = px; x < px + pw; ++x) {
      const double u = double(x - px) / pw, v = double(y - py) / ph;
      // The base colour stays between 40 and 200 before the offsets and noise; the clamp keeps
      // each channel in 0 to 255.
      const double base = 120 + 80 * std::sin(u * 7.0) * std::cos(v * 5.0);
      auto c = [&](double off) { return std::clamp(int(base + off + noise(rng)), 0, 255); };
      put(x, y, c(40 * u), c(-30 * v), c(20));
    }
  }
  // Below it, a chart-like panel with a vertical gradient and bars.
  for (std::uint32_t y = py + ph + 40; y < h - 40; ++y)
    for (std::uint32_t x = px; x < px + pw; ++x) put(x, y, 250 - (y - py - ph) / 8, 250, 255);
  // Bar heights are 30 times (b*7)%11, between 0 and 300 pixels.
  for (std::uint32_t b = 0; b < 12; ++b) {
    const std::uint32_t bx = px + 30 + b * (pw - 60) / 12;
    rect(bx, h - 60 - 30 * ((b * 7) % 11), bx + (pw - 60) / 18, h - 60, 60 + 15 * b, 130, 200);
  }
  return img;
}

}  // namespace bench_screenshot
