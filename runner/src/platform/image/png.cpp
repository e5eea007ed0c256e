// PNG writer. Each row gets the filter whose output has the smallest sum of
// absolute (signed) bytes, the usual heuristic, which suits screen content
// with flat areas and gradients. Rows are filtered in a few slices in
// parallel; the filtered image is then compressed in one call with
// libdeflate, whose fastest level beats zlib's fast levels in both time and
// size on such data.
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morva_runner/platform/image.hpp"

namespace morva_runner::platform {
namespace {

constexpr std::size_t kBpp = 4;
// libdeflate level 1: on filtered screen content smaller than zlib's level 2
// at half its time; the row filters do most of the work.
constexpr int kLevel = 1;
constexpr std::size_t kMinSlice = 256 * 1024;
constexpr std::size_t kMaxThreads = 4;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The loops below run over whole blocks of a fixed length with restrict
// pointers, which is what g++ -O2's cheap vectoriser cost model accepts;
// a short scalar tail finishes each row.
constexpr std::size_t kBlock = 32;

// The helpers are inlined into each per-target copy of filter_rows, so that
// they are compiled for that target.
#define MORVA_INLINE [[gnu::always_inline]] inline

// Sum of the filtered bytes read as signed values, the cost the heuristic
// minimises. |v| of a signed byte is min(u, -u) of its unsigned form, which
// stays in byte lanes.
MORVA_INLINE unsigned magnitude(std::uint8_t u) {
  return std::min<std::uint8_t>(u, static_cast<std::uint8_t>(-u));
}

MORVA_INLINE unsigned cost(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    unsigned block = 0;
    for (std::size_t j = 0; j < kBlock; ++j) block += magnitude(p[i + j]);
    sum += block;
  }
  for (; i < n; ++i) sum += magnitude(p[i]);
  return sum;
}

MORVA_INLINE int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// One filtered byte for bytes x, left a, up b and up-left c.
struct SubOp {
  MORVA_INLINE static std::uint8_t apply(int x, int a, int, int) {
    return static_cast<std::uint8_t>(x - a);
  }
};
struct UpOp {
  MORVA_INLINE static std::uint8_t apply(int x, int, int b, int) {
    return static_cast<std::uint8_t>(x - b);
  }
};
struct AverageOp {
  MORVA_INLINE static std::uint8_t apply(int x, int a, int b, int) {
    return static_cast<std::uint8_t>(x - ((a + b) >> 1));
  }
};
struct PaethOp {
  MORVA_INLINE static std::uint8_t apply(int x, int a, int b, int c) {
    return static_cast<std::uint8_t>(x - paeth(a, b, c));
  }
};

template <typename Op>
MORVA_INLINE void filter_block(const std::uint8_t* __restrict row,
                               const std::uint8_t* __restrict up, std::uint8_t* __restrict out) {
  for (std::size_t j = 0; j < kBlock; ++j) {
    out[j] = Op::apply(row[j], row[j - kBpp], up[j], up[j - kBpp]);
  }
}

// Filters bytes [kBpp, n) of a row; the first pixel has no left neighbour
// and is done by the caller.
template <typename Op>
MORVA_INLINE void filter_span(const std::uint8_t* row, const std::uint8_t* up, std::size_t n,
                              std::uint8_t* out) {
  std::size_t i = kBpp;
  for (; i + kBlock <= n; i += kBlock) filter_block<Op>(row + i, up + i, out + i);
  for (; i < n; ++i) out[i] = Op::apply(row[i], row[i - kBpp], up[i], up[i - kBpp]);
}

// Writes the five filterings of `row` (previous row `up`, all zero for the
// first) into `out[f]` and returns the cheapest one.
MORVA_INLINE Filter filter_row(const std::uint8_t* row, const std::uint8_t* up, std::size_t n,
                               std::array<std::vector<std::uint8_t>, 5>& out) {
  for (std::size_t i = 0; i < kBpp && i < n; ++i) {
    out[kNone][i] = row[i];
    out[kSub][i] = row[i];
    out[kUp][i] = static_cast<std::uint8_t>(row[i] - up[i]);
    out[kAverage][i] = static_cast<std::uint8_t>(row[i] - (up[i] >> 1));
    out[kPaeth][i] = static_cast<std::uint8_t>(row[i] - up[i]);
  }
  if (n > kBpp) std::memcpy(out[kNone].data() + kBpp, row + kBpp, n - kBpp);
  filter_span<SubOp>(row, up, n, out[kSub].data());
  filter_span<UpOp>(row, up, n, out[kUp].data());
  filter_span<AverageOp>(row, up, n, out[kAverage].data());
  filter_span<PaethOp>(row, up, n, out[kPaeth].data());
  Filter best = kNone;
  unsigned best_cost = cost(out[kNone].data(), n);
  for (Filter f : {kSub, kUp, kAverage, kPaeth}) {
    const unsigned c = cost(out[f].data(), n);
    if (c < best_cost) {
      best_cost = c;
      best = f;
    }
  }
  return best;
}

// Compiled for x86-64-v3 (AVX2: twice the lanes) and for the baseline; the
// loader picks one.
__attribute__((target_clones("arch=x86-64-v3", "default"))) void filter_rows(const RgbaImage& image,
                                                                             std::size_t row_begin,
                                                                             std::size_t row_end,
                                                                             std::uint8_t* dst) {
  const std::size_t n = std::size_t{image.width} * kBpp;
  const std::vector<std::uint8_t> zeros(n, 0);
  std::array<std::vector<std::uint8_t>, 5> scratch;
  for (auto& s : scratch) s.resize(n);
  for (std::size_t y = row_begin; y < row_end; ++y) {
    const std::uint8_t* row = image.pixels.data() + y * n;
    const std::uint8_t* up = y == 0 ? zeros.data() : row - n;
    const Filter f = filter_row(row, up, n, scratch);
    std::uint8_t* d = dst + y * (n + 1);
    d[0] = f;
    std::memcpy(d + 1, scratch[f].data(), n);
  }
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends one chunk (length, type, data, CRC of type and data).
void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::uint8_t* data,
               std::size_t size) {
  put_u32(out, static_cast<std::uint32_t>(size));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  put_u32(out, libdeflate_crc32(0, out.data() + type_at, size + 4));
}

// Runs fn(i) for i in [0, count), on count - 1 extra threads and this one.
template <typename Fn>
void run_parallel(std::size_t count, Fn fn) {
  std::vector<std::jthread> pool;
  pool.reserve(count - 1);
  for (std::size_t i = 1; i < count; ++i) pool.emplace_back([&fn, i] { fn(i); });
  fn(0);
}

// A byte buffer that is not cleared, for data that is written before it is
// read.
struct Scratch {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;

  std::uint8_t* get(std::size_t n) {
    if (n > capacity) {
      data.reset();  // release the old one before taking the larger one
      capacity = 0;
      data = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      capacity = n;
    }
    return data.get();
  }
};

using Compressor = std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>;

// The compressor, filtered rows and compressed stream of one call. A
// screenshot's buffers take thousands of fresh pages, whose faults cost more
// than the compression, so one set is kept for the next call; beyond a bound
// the buffers are freed, so a huge image does not pin its memory.
struct Buffers {
  Compressor compressor{nullptr, &libdeflate_free_compressor};
  Scratch filtered;
  Scratch compressed;
};

constexpr std::size_t kKeepBytes = std::size_t{64} << 20;

class BufferPool {
 public:
  Buffers take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(spare_, Buffers{});
  }

  void give(Buffers buffers) {
    if (buffers.filtered.capacity + buffers.compressed.capacity > kKeepBytes) {
      buffers.filtered = {};
      buffers.compressed = {};
    }
    const std::lock_guard lock(mutex_);
    if (!spare_.compressor || spare_.filtered.capacity + spare_.compressed.capacity <
                                  buffers.filtered.capacity + buffers.compressed.capacity) {
      spare_ = std::move(buffers);
    }
  }

 private:
  std::mutex mutex_;
  Buffers spare_;
};

BufferPool& buffer_pool() {
  static BufferPool pool;
  return pool;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected("encode png: empty image");
  if (image.width > 0x7FFFFFFFu || image.height > 0x7FFFFFFFu) {
    return std::unexpected("encode png: image too large");
  }
  const std::size_t row_bytes = std::size_t{image.width} * kBpp + 1;
  if (image.pixels.size() != std::size_t{image.width} * image.height * kBpp) {
    return std::unexpected("encode png: pixel buffer does not match the image size");
  }
  try {
    const std::size_t total = row_bytes * image.height;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t slices =
        std::clamp<std::size_t>(total / kMinSlice, 1, std::min({kMaxThreads, hw}));
    // Rows split evenly across the filter threads.
    std::vector<std::size_t> row_at(slices + 1);
    for (std::size_t i = 0; i <= slices; ++i) row_at[i] = image.height * i / slices;

    Buffers buffers = buffer_pool().take();
    std::uint8_t* filtered = buffers.filtered.get(total);
    run_parallel(slices,
                 [&](std::size_t i) { filter_rows(image, row_at[i], row_at[i + 1], filtered); });

    if (!buffers.compressor) buffers.compressor.reset(libdeflate_alloc_compressor(kLevel));
    libdeflate_compressor* compressor = buffers.compressor.get();
    if (!compressor) return std::unexpected("encode png: cannot initialise the compressor");
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, total);
    std::uint8_t* idat = buffers.compressed.get(bound);
    const std::size_t idat_size =
        libdeflate_zlib_compress(compressor, filtered, total, idat, bound);
    if (idat_size == 0) return std::unexpected("encode png: compression failed");

    std::vector<std::uint8_t> png;
    png.reserve(idat_size + 64);
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.insert(png.end(), std::begin(kSignature), std::end(kSignature));
    std::vector<std::uint8_t> ihdr;
    put_u32(ihdr, image.width);
    put_u32(ihdr, image.height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive, no interlace
    put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    // IDAT chunks of at most 2^31 - 1 bytes each; one in practice.
    constexpr std::size_t kMaxChunk = 0x7FFFFFFF;
    for (std::size_t at = 0; at < idat_size; at += kMaxChunk) {
      put_chunk(png, "IDAT", idat + at, std::min(kMaxChunk, idat_size - at));
    }
    put_chunk(png, "IEND", nullptr, 0);
    buffer_pool().give(std::move(buffers));
    return png;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("encode png: ") + e.what());
  }
}

}  // namespace morva_runner::platform
