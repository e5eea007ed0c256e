/*
 * Tests the platform image helpers on synthetic RGBA images built by filled and mixed. fit_within
 * chooses a size inside a box, resize_lanczos3 resamples to an exact size, and resize_to_fit pairs
 * the two, returning the image unchanged when it already fits. encode_png output is decoded with
 * libpng and must give back the same pixels, also when several threads encode at once. Failing
 * calls return an error string, checked word for word.
 */
#include "morva_runner/platform/image.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using morva_runner::platform::encode_png;
using morva_runner::platform::fit_within;
using morva_runner::platform::ImageSize;
using morva_runner::platform::resize_lanczos3;
using morva_runner::platform::resize_to_fit;
using morva_runner::platform::RgbaImage;

// Each pixel is four bytes in RGBA order; widening w to size_t before multiplying keeps w*h*4 from
// overflowing 32 bits.
RgbaImage filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    std::copy(rgba.begin(), rgba.end(), img.pixels.begin() + i);
  }
  return img;
}

// Screen-like content: flat areas, a gradient, noise and some transparency.
RgbaImage mixed(std::uint32_t w, std::uint32_t h, bool with_alpha, unsigned seed = 7) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::mt19937 rng(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = img.pixels.data() + (std::size_t{y} * w + x) * 4;
      // The left third is one light colour, the middle third a gradient in x and y, and the right
      // third random bytes; alpha is random or all 255. The fixed seed makes equal arguments give
      // equal images.
      if (x < w / 3) {
        p[0] = 240, p[1] = 240, p[2] = 245;
      } else if (x < 2 * w / 3) {
        p[0] = static_cast<std::uint8_t>(x * 255 / w);
        p[1] = static_cast<std::uint8_t>(y * 255 / h);
        p[2] = 128;
      } else {
        p[0] = static_cast<std::uint8_t>(rng()), p[1] = static_cast<std::uint8_t>(rng());
        p[2] = static_cast<std::uint8_t>(rng());
      }
      p[3] = with_alpha ? static_cast<std::uint8_t>(rng()) : 255;
    }
  }
  return img;
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  std::string error;
};

// Decodes with libpng, an implementation independent of the encoder.
Decoded decode_png(const std::vector<std::uint8_t>& bytes) {
  Decoded d;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) {
    d.error = img.message;
    return d;
  }
  // The format is set after the header is read, so libpng converts whatever is stored to 8-bit
  // RGBA.
  img.format = PNG_FORMAT_RGBA;
  d.width = img.width;
  d.height = img.height;
  // PNG_IMAGE_SIZE gives width*height*4 for RGBA; the row stride of 0 below means packed rows.
  d.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.pixels.data(), 0, nullptr)) d.error = img.message;
  png_image_free(&img);
  return d;
}

// fit_within scales by the smaller of the two box ratios, enlarging as well as shrinking. For
// 2880x1800 in 1356x848 the width is tighter, so the height is 1800*1356/2880 = 847.5, rounded to
// 848. For 10x5 in 3x100 the result is 3 by 1.5, rounded to 2.
TEST(FitWithin, KeepsAspectRatioInsideTheBox) {
  struct Case {
    ImageSize image, box, expected;
  };
  const Case cases[] = {
      {{2880, 1800}, {1356, 848}, {1356, 848}},
      {{1000, 500}, {800, 800}, {800, 400}},
      {{500, 1000}, {800, 800}, {400, 800}},
      {{100, 50}, {400, 400}, {400, 200}},  // enlarges
      {{10, 5}, {3, 100}, {3, 2}},          // 1.5 rounds away from zero
      {{1, 1000}, {10, 10}, {1, 10}},       // never below one pixel
      {{1920, 1080}, {1920, 1080}, {1920, 1080}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height) + " in " +
                 std::to_string(c.box.width) + "x" + std::to_string(c.box.height));
    EXPECT_EQ(fit_within(c.image, c.box), c.expected);
  }
}

// The sizes include single rows and columns, an enlargement, the source size and a change of
// aspect ratio; every output must be w*h*4 bytes.
TEST(ResizeLanczos3, GivesTheRequestedSize) {
  const RgbaImage src = mixed(97, 61, false);
  const ImageSize sizes[] = {{40, 25}, {1, 1}, {97, 1}, {1, 61}, {300, 200}, {97, 61}, {13, 140}};
  for (const ImageSize s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    auto out = resize_lanczos3(src, s);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->width, s.width);
    EXPECT_EQ(out->height, s.height);
    EXPECT_EQ(out->pixels.size(), std::size_t{s.width} * s.height * 4);
  }
}

// A flat input must come out byte for byte the same in every channel, also at alpha 1 and 0, so
// the filter weights must sum to one and rounding must not drift.
TEST(ResizeLanczos3, FlatColourStaysFlat) {
  const std::array<std::uint8_t, 4> colours[] = {{0, 0, 0, 255},     {255, 255, 255, 255},
                                                 {10, 200, 30, 255}, {10, 200, 30, 128},
                                                 {255, 0, 255, 1},   {0, 0, 0, 0}};
  // 4000x2 enlarges the width while shrinking the height.
  const ImageSize sizes[] = {{1356, 848}, {37, 23}, {4000, 2}};
  for (const auto& colour : colours) {
    const RgbaImage source = filled(2880, 1800, colour);
    for (const ImageSize s : sizes) {
      SCOPED_TRACE(std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," +
                   std::to_string(colour[2]) + "," + std::to_string(colour[3]) + " to " +
                   std::to_string(s.width) + "x" + std::to_string(s.height));
      auto out = resize_lanczos3(source, s);
      ASSERT_TRUE(out.has_value()) << out.error();
      std::size_t off = 0;
      for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
        off += !std::equal(colour.begin(), colour.end(), out->pixels.begin() + i);
      }
      EXPECT_EQ(off, 0u) << "pixels that changed colour";
    }
  }
}

// A ramp must stay a ramp at the right place: catches half-pixel shifts and
// kernels that are not normalised.
TEST(ResizeLanczos3, RampKeepsItsPositionWhenScaled) {
  struct Case {
    std::uint32_t in, out;
  };
  for (const Case c : {Case{512, 256}, Case{300, 128}, Case{64, 256}}) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    RgbaImage src{c.in, 4, std::vector<std::uint8_t>(std::size_t{c.in} * 16)};
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < c.in; ++x) {
        std::uint8_t* p = src.pixels.data() + (std::size_t{y} * c.in + x) * 4;
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(x * 200 / c.in + 20);
        p[3] = 255;
      }
    }
    auto out = resize_lanczos3(src, {c.out, 4});
    ASSERT_TRUE(out.has_value()) << out.error();
    const double scale = static_cast<double>(c.in) / c.out;
    // Away from the edges, where the filter is cut, the value is the ramp at
    // the centre of the output pixel.
    for (std::uint32_t x = c.out / 8; x < c.out - c.out / 8; ++x) {
      // Output pixel x covers input from x*scale to (x+1)*scale, so its centre in input pixel
      // coordinates is (x+0.5)*scale-0.5. For 512 to 256, x = 10 gives 20.5 and an expected
      // 20.5*200/512+20, about 28.0.
      const double centre = (x + 0.5) * scale - 0.5;
      const double expected = centre * 200.0 / c.in + 20.0;
      // Only the red channel of row 2 is checked; the 1.6 tolerance leaves room for the ramp's
      // integer truncation and rounding.
      ASSERT_NEAR(out->pixels[(std::size_t{2} * c.out + x) * 4], expected, 1.6) << "x " << x;
    }
  }
}

// Each bad input gives its own message: a buffer whose size is not width*height*4, a zero target
// side, and a default image with no pixels.
TEST(ResizeLanczos3, RejectsBadInput) {
  RgbaImage short_buffer{4, 4, std::vector<std::uint8_t>(10)};
  auto a = resize_lanczos3(short_buffer, {2, 2});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "resize image: pixel buffer does not match the image size");
  auto b = resize_lanczos3(filled(4, 4, {1, 2, 3, 4}), {0, 2});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "resize image: target size must not be zero");
  auto c = resize_lanczos3(RgbaImage{}, {2, 2});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), "resize image: empty image");
}

// 200x100 already fits in 200x150, so the pixels come back unchanged; in 50x50 the width limits,
// giving 50x25.
TEST(ResizeToFit, ResizesOnlyWhenNeeded) {
  const RgbaImage src = mixed(200, 100, true);
  auto same = resize_to_fit(src, {200, 150});
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->pixels, src.pixels);
  auto smaller = resize_to_fit(src, {50, 50});
  ASSERT_TRUE(smaller.has_value());
  EXPECT_EQ(smaller->width, 50u);
  EXPECT_EQ(smaller->height, 25u);
}

// Decoding must restore the exact bytes, alpha included, for tiny, odd-sized, noisy and flat
// images.
TEST(EncodePng, RoundTripsThroughLibpng) {
  struct Case {
    std::string name;
    RgbaImage image;
  };
  const Case cases[] = {
      {"1x1", filled(1, 1, {1, 2, 3, 4})},
      {"odd size", mixed(3, 7, true)},
      {"opaque screen-like", mixed(640, 400, false)},
      {"transparent noise", mixed(257, 131, true, 3)},
      // Big enough to be filtered in several slices in parallel.
      {"sliced", mixed(1356, 848, false, 11)},
      {"sliced flat", filled(1500, 1000, {9, 9, 9, 255})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = encode_png(c.image);
    ASSERT_TRUE(png.has_value()) << png.error();
    const Decoded d = decode_png(*png);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.width, c.image.width);
    EXPECT_EQ(d.height, c.image.height);
    EXPECT_TRUE(d.pixels == c.image.pixels) << "decoded pixels differ";
  }
}

// The encoder keeps its buffers for the next call: images of other sizes in
// turn, and calls from several threads at once, must each get their own
// pixels back.
TEST(EncodePng, CallsInTurnAndAtOnceDoNotMix) {
  const std::vector<RgbaImage> images = {mixed(1356, 848, false, 5), mixed(31, 17, true, 6),
                                         mixed(2000, 1200, true, 8), mixed(640, 400, false, 9)};
  const auto round_trips = [](const RgbaImage& image) {
    auto png = encode_png(image);
    if (!png) return false;
    const Decoded d = decode_png(*png);
    return d.error.empty() && d.width == image.width && d.height == image.height &&
           d.pixels == image.pixels;
  };
  for (const RgbaImage& image : images) {
    SCOPED_TRACE(std::to_string(image.width) + "x" + std::to_string(image.height));
    EXPECT_TRUE(round_trips(image));
  }
  // ok holds char rather than bool, so each thread writes its own byte; the jthreads join when the
  // block ends, before ok is read.
  std::vector<char> ok(images.size() * 2, 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < ok.size(); ++i) {
      // Eight threads, two per image, encode at once.
      threads.emplace_back([&, i] { ok[i] = round_trips(images[i % images.size()]); });
    }
  }
  for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_TRUE(ok[i]) << "thread " << i;
}

TEST(EncodePng, FlatImageCompressesWell) {
  auto png = encode_png(filled(1920, 1080, {30, 30, 30, 255}));
  ASSERT_TRUE(png.has_value()) << png.error();
  // The raw pixels take 8,294,400 bytes; a flat image must compress to under 40,000.
  EXPECT_LT(png->size(), 40'000u);
}

TEST(EncodePng, RejectsBadInput) {
  auto a = encode_png(RgbaImage{});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), "encode png: empty image");
  // A 5x5 image needs 100 bytes; only 99 are given.
  auto b = encode_png(RgbaImage{5, 5, std::vector<std::uint8_t>(99)});
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error(), "encode png: pixel buffer does not match the image size");
}

}  // namespace
