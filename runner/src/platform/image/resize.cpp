// Separable Lanczos-3 resampling. The vertical pass runs first, one output
// row at a time, into a float row that stays in cache; the horizontal pass
// then reads only that row, so no full-size intermediate image is kept.
// Output rows are split across a few threads for large images.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <numbers>
#include <thread>
#include <vector>

#include "morva_runner/platform/image.hpp"

namespace morva_runner::platform {
namespace {

constexpr double kLobes = 3.0;

// The per-pixel helpers are inlined into each per-target copy of the row
// loop (see resize_rows), so that they are compiled for that target.
#define MORVA_INLINE [[gnu::always_inline]] inline

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  if (x <= -kLobes || x >= kLobes) return 0.0;
  return sinc(x) * sinc(x / kLobes);
}

// Per output index: the first input index and `taps` weights (zero-padded, so
// every output has the same tap count and the inner loops have a fixed
// shape). The window is shifted inwards at the edges, never past them.
struct Kernel {
  std::size_t taps = 0;
  std::vector<std::size_t> first;
  std::vector<float> weights;  // out_size * taps
};

// `even_taps` rounds the tap count up to an even number where the input is
// long enough, for the paired loop of the horizontal pass.
Kernel make_kernel(std::size_t in_size, std::size_t out_size, bool even_taps = false) {
  const double scale = static_cast<double>(in_size) / static_cast<double>(out_size);
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLobes * filter_scale;

  std::vector<std::size_t> lo(out_size);
  std::vector<std::size_t> hi(out_size);
  std::size_t taps = 1;
  for (std::size_t i = 0; i < out_size; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    const double a = std::floor(center - support + 0.5);
    const double b = std::floor(center + support + 0.5);
    lo[i] = a < 0 ? 0 : std::min(static_cast<std::size_t>(a), in_size - 1);
    hi[i] = std::clamp(b, static_cast<double>(lo[i] + 1), static_cast<double>(in_size));
    taps = std::max(taps, hi[i] - lo[i]);
  }
  if (even_taps && taps % 2 == 1 && taps < in_size) ++taps;

  Kernel k;
  k.taps = taps;
  k.first.resize(out_size);
  k.weights.assign(out_size * taps, 0.0f);
  std::vector<double> w(taps);
  for (std::size_t i = 0; i < out_size; ++i) {
    const double center = (static_cast<double>(i) + 0.5) * scale;
    const std::size_t first = std::min(lo[i], in_size - taps);
    double sum = 0.0;
    for (std::size_t t = 0; t < taps; ++t) {
      const std::size_t j = first + t;
      w[t] = (j >= lo[i] && j < hi[i])
                 ? lanczos3((static_cast<double>(j) + 0.5 - center) / filter_scale)
                 : 0.0;
      sum += w[t];
    }
    if (sum == 0.0) {  // cannot happen for a sane kernel; keep the nearest pixel
      const auto nearest = std::clamp(static_cast<std::size_t>(center), first, first + taps - 1);
      w.assign(taps, 0.0);
      w[nearest - first] = 1.0;
      sum = 1.0;
    }
    k.first[i] = first;
    for (std::size_t t = 0; t < taps; ++t) {
      k.weights[i * taps + t] = static_cast<float>(w[t] / sum);
    }
  }
  return k;
}

// Written as the exact forms of the maxss/minss instructions (NaN gives 0)
// and converted through int: no branches, so the four channels vectorise.
MORVA_INLINE std::uint8_t to_byte(float v) {
  v = v > 0.0f ? v : 0.0f;
  v = v < 255.0f ? v : 255.0f;
  return static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
}

// Source of the passes: the image's bytes, or for an image with
// transparency its colours premultiplied by alpha in 16 bits, so that
// transparent pixels do not bleed colour and no precision is lost.
template <typename T>
struct Plane {
  const T* data;
  std::size_t stride;  // elements per row
};

// acc[i] = sum over taps of w[t] * rows[t][i]. Whole blocks of a fixed
// length with restrict-qualified pointers, so that g++ -O2 (whose cost model
// refuses loops needing alias checks or epilogues) emits vector code.
constexpr std::size_t kBlock = 32;

template <typename T>
MORVA_INLINE void scale_block(const T* __restrict row, float w, float* __restrict acc) {
  for (std::size_t i = 0; i < kBlock; ++i) acc[i] = w * static_cast<float>(row[i]);
}

template <typename T>
MORVA_INLINE void add_block(const T* __restrict row, float w, float* __restrict acc) {
  for (std::size_t i = 0; i < kBlock; ++i) acc[i] += w * static_cast<float>(row[i]);
}

template <typename T>
MORVA_INLINE void vertical_pass(Plane<T> src, std::size_t first, const float* w, std::size_t taps,
                                float* acc) {
  const std::size_t n = src.stride;
  const std::size_t blocks = n / kBlock * kBlock;
  const T* row = src.data + first * n;
  std::size_t i = 0;
  for (; i < blocks; i += kBlock) scale_block(row + i, w[0], acc + i);
  for (; i < n; ++i) acc[i] = w[0] * static_cast<float>(row[i]);
  for (std::size_t t = 1; t < taps; ++t) {
    const float wt = w[t];
    if (wt == 0.0f) continue;
    row = src.data + (first + t) * n;
    for (i = 0; i < blocks; i += kBlock) add_block(row + i, wt, acc + i);
    for (; i < n; ++i) acc[i] += wt * static_cast<float>(row[i]);
  }
}

// One pixel's four channels as a GCC vector: the horizontal pass works a
// pixel at a time, which the loop vectoriser does not turn into vector code.
using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

// to_byte on all four channels at once.
struct StoreOpaque {
  MORVA_INLINE void operator()(Float4 s, std::uint8_t* out) const {
    const Float4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const Float4 top = {255.0f, 255.0f, 255.0f, 255.0f};
    s = s > zero ? s : zero;
    s = s < top ? s : top;
    const Int4 v = __builtin_convertvector(s + 0.5f, Int4);
    for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(v[c]);
  }
};

constexpr float kAlpha16 = 257.0f;  // 8-bit alpha to 16 bits

struct StorePremultiplied {
  MORVA_INLINE void operator()(Float4 s, std::uint8_t* out) const {
    const float alpha = s[3];
    if (alpha < kAlpha16 * 0.5f) {
      out[0] = out[1] = out[2] = out[3] = 0;
      return;
    }
    for (int c = 0; c < 3; ++c) out[c] = to_byte(s[c] / alpha * 255.0f);
    out[3] = to_byte(alpha / kAlpha16);
  }
};

MORVA_INLINE Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename Store>
MORVA_INLINE void horizontal_pass(const float* acc, const Kernel& k, std::size_t out_width,
                                  std::uint8_t* out, Store store) {
  const std::size_t taps = k.taps;
  for (std::size_t x = 0; x < out_width; ++x) {
    const float* p = acc + k.first[x] * 4;
    const float* w = k.weights.data() + x * taps;
    Float4 s = {0.0f, 0.0f, 0.0f, 0.0f};
    // Two accumulators, so that consecutive multiply-adds do not wait on
    // each other; the tap count is even wherever the input is long enough.
    Float4 odd = {0.0f, 0.0f, 0.0f, 0.0f};
    std::size_t t = 0;
    for (; t + 2 <= taps; t += 2) {
      s += w[t] * load4(p + t * 4);
      odd += w[t + 1] * load4(p + t * 4 + 4);
    }
    if (t < taps) s += w[t] * load4(p + t * 4);
    s += odd;
    store(s, out + x * 4);
  }
}

bool is_opaque(const std::vector<std::uint8_t>& px) {
  std::uint8_t all = 0xFF;
  for (std::size_t i = 3; i < px.size(); i += 4) all &= px[i];
  return all == 0xFF;
}

std::vector<std::uint16_t> premultiply16(const std::vector<std::uint8_t>& px) {
  std::vector<std::uint16_t> out(px.size());
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const unsigned a = px[i + 3];
    for (int c = 0; c < 3; ++c) {
      out[i + c] = static_cast<std::uint16_t>((px[i + c] * a * 257u + 127u) / 255u);
    }
    out[i + 3] = static_cast<std::uint16_t>(a * 257u);
  }
  return out;
}

template <typename T, typename Store>
MORVA_INLINE void resize_rows_impl(Plane<T> src, const Kernel& kx, const Kernel& ky,
                                   std::size_t out_width, std::size_t row_begin,
                                   std::size_t row_end, std::uint8_t* out, Store store) {
  std::vector<float> acc(src.stride);
  for (std::size_t y = row_begin; y < row_end; ++y) {
    vertical_pass(src, ky.first[y], ky.weights.data() + y * ky.taps, ky.taps, acc.data());
    horizontal_pass(acc.data(), kx, out_width, out + y * out_width * 4, store);
  }
}

// The hot loops, compiled twice: for x86-64-v3 (AVX2 and FMA: eight lanes
// and fused multiply-adds) and for the baseline; the loader picks one.
#define MORVA_HOT_LOOPS __attribute__((target_clones("arch=x86-64-v3", "default")))

MORVA_HOT_LOOPS void resize_rows(Plane<std::uint8_t> src, const Kernel& kx, const Kernel& ky,
                                 std::size_t out_width, std::size_t row_begin, std::size_t row_end,
                                 std::uint8_t* out, StoreOpaque store) {
  resize_rows_impl(src, kx, ky, out_width, row_begin, row_end, out, store);
}

MORVA_HOT_LOOPS void resize_rows(Plane<std::uint16_t> src, const Kernel& kx, const Kernel& ky,
                                 std::size_t out_width, std::size_t row_begin, std::size_t row_end,
                                 std::uint8_t* out, StorePremultiplied store) {
  resize_rows_impl(src, kx, ky, out_width, row_begin, row_end, out, store);
}

// Enough work per thread that starting it pays off.
constexpr std::size_t kMultiplyAddsPerThread = 16'000'000;
constexpr std::size_t kMaxThreads = 4;

}  // namespace

ImageSize fit_within(ImageSize image, ImageSize box) noexcept {
  if (image.width == 0 || image.height == 0) return {1, 1};
  const double ratio = std::min(static_cast<double>(box.width) / image.width,
                                static_cast<double>(box.height) / image.height);
  const auto side = [ratio](std::uint32_t v) {
    const double r = std::round(static_cast<double>(v) * ratio);  // halves away from zero
    if (!(r >= 1.0)) return std::uint32_t{1};
    if (r >= 4294967295.0) return std::uint32_t{4294967295u};
    return static_cast<std::uint32_t>(r);
  };
  return {side(image.width), side(image.height)};
}

std::expected<RgbaImage, std::string> resize_lanczos3(const RgbaImage& image, ImageSize size) {
  if (image.width == 0 || image.height == 0) return std::unexpected("resize image: empty image");
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return std::unexpected("resize image: pixel buffer does not match the image size");
  }
  if (size.width == 0 || size.height == 0) {
    return std::unexpected("resize image: target size must not be zero");
  }
  try {
    const Kernel kx = make_kernel(image.width, size.width, true);
    const Kernel ky = make_kernel(image.height, size.height);
    RgbaImage out{size.width, size.height, {}};
    out.pixels.resize(std::size_t{size.width} * size.height * 4);

    const std::size_t rows = size.height;
    const std::size_t work = rows * (ky.taps * image.width + kx.taps * std::size_t{size.width}) * 4;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::clamp<std::size_t>(work / kMultiplyAddsPerThread, 1,
                                                        std::min({kMaxThreads, hw, rows}));
    const auto run = [&](auto plane, auto store) {
      const auto chunk = [&](std::size_t i) { return rows * i / threads; };
      std::vector<std::jthread> pool;
      pool.reserve(threads - 1);
      for (std::size_t i = 1; i < threads; ++i) {
        pool.emplace_back([&, i] {
          resize_rows(plane, kx, ky, size.width, chunk(i), chunk(i + 1), out.pixels.data(), store);
        });
      }
      resize_rows(plane, kx, ky, size.width, 0, chunk(1), out.pixels.data(), store);
    };
    const std::size_t stride = std::size_t{image.width} * 4;
    if (is_opaque(image.pixels)) {
      run(Plane<std::uint8_t>{image.pixels.data(), stride}, StoreOpaque{});
    } else {
      const std::vector<std::uint16_t> premultiplied = premultiply16(image.pixels);
      run(Plane<std::uint16_t>{premultiplied.data(), stride}, StorePremultiplied{});
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("resize image: ") + e.what());
  }
}

std::expected<RgbaImage, std::string> resize_to_fit(const RgbaImage& image, ImageSize box) {
  const ImageSize size = fit_within({image.width, image.height}, box);
  if (size == ImageSize{image.width, image.height}) {
    if (image.pixels.size() != std::size_t{image.width} * image.height * 4) {
      return std::unexpected("resize image: pixel buffer does not match the image size");
    }
    return image;
  }
  return resize_lanczos3(image, size);
}

}  // namespace morva_runner::platform
