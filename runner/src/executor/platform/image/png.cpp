// PNG writer on zlib. Each row gets the filter whose output has the smallest
// sum of absolute (signed) bytes, the usual heuristic, which suits screen
// content with flat areas and gradients. The filtered rows are compressed in
// a few slices in parallel: each slice is a raw deflate stream primed with
// the previous 32 KiB as its dictionary and ended on a byte boundary, so the
// slices concatenate into one zlib stream that costs only a little more
// than a single-threaded one.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "morva_runner/executor/platform/image.hpp"

namespace morva_runner::executor::platform {
namespace {

constexpr std::size_t kBpp = 4;
// zlib level 2: on screen content within a few per cent of level 6 in size
// (the row filters do most of the work) at about half the time.
constexpr int kLevel = 2;
constexpr std::size_t kWindow = 32768;
constexpr std::size_t kMinSlice = 256 * 1024;
constexpr std::size_t kMaxThreads = 4;

enum Filter : std::uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// The loops below run over whole blocks of a fixed length with restrict
// pointers, which is what g++ -O2's cheap vectoriser cost model accepts;
// a short scalar tail finishes each row.
constexpr std::size_t kBlock = 32;

// Sum of the filtered bytes read as signed values, the cost the heuristic
// minimises. |v| of a signed byte is min(u, -u) of its unsigned form, which
// stays in byte lanes.
unsigned magnitude(std::uint8_t u) {
  return std::min<std::uint8_t>(u, static_cast<std::uint8_t>(-u));
}

unsigned cost(const std::uint8_t* p, std::size_t n) {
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

int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// One filtered byte for bytes x, left a, up b and up-left c.
struct SubOp {
  static std::uint8_t apply(int x, int a, int, int) { return static_cast<std::uint8_t>(x - a); }
};
struct UpOp {
  static std::uint8_t apply(int x, int, int b, int) { return static_cast<std::uint8_t>(x - b); }
};
struct AverageOp {
  static std::uint8_t apply(int x, int a, int b, int) {
    return static_cast<std::uint8_t>(x - ((a + b) >> 1));
  }
};
struct PaethOp {
  static std::uint8_t apply(int x, int a, int b, int c) {
    return static_cast<std::uint8_t>(x - paeth(a, b, c));
  }
};

template <typename Op>
void filter_block(const std::uint8_t* __restrict row, const std::uint8_t* __restrict up,
                  std::uint8_t* __restrict out) {
  for (std::size_t j = 0; j < kBlock; ++j) {
    out[j] = Op::apply(row[j], row[j - kBpp], up[j], up[j - kBpp]);
  }
}

// Filters bytes [kBpp, n) of a row; the first pixel has no left neighbour
// and is done by the caller.
template <typename Op>
void filter_span(const std::uint8_t* row, const std::uint8_t* up, std::size_t n,
                 std::uint8_t* out) {
  std::size_t i = kBpp;
  for (; i + kBlock <= n; i += kBlock) filter_block<Op>(row + i, up + i, out + i);
  for (; i < n; ++i) out[i] = Op::apply(row[i], row[i - kBpp], up[i], up[i - kBpp]);
}

// Writes the five filterings of `row` (previous row `up`, all zero for the
// first) into `out[f]` and returns the cheapest one.
Filter filter_row(const std::uint8_t* row, const std::uint8_t* up, std::size_t n,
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

void filter_rows(const RgbaImage& image, std::size_t row_begin, std::size_t row_end,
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

struct Slice {
  std::vector<std::uint8_t> out;
  std::string error;
};

// Raw deflate of data[begin, end) with the preceding window as dictionary;
// the last slice finishes the stream, the others end with a sync flush.
// Input and output go to zlib in pieces that fit its 32-bit counters.
void deflate_slice(const std::uint8_t* data, std::size_t begin, std::size_t end, bool last,
                   Slice& slice) {
  constexpr std::size_t kFeed = std::size_t{1} << 30;
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    slice.error = "encode png: cannot initialise the compressor";
    return;
  }
  if (begin > 0) {
    const std::size_t dict = std::min(begin, kWindow);
    deflateSetDictionary(&z, data + begin - dict, static_cast<uInt>(dict));
  }
  slice.out.resize(deflateBound(&z, end - begin) + 16);
  std::size_t pos = begin;
  int rc = Z_OK;
  for (bool final = false; !final;) {
    const std::size_t take = std::min(end - pos, kFeed);
    z.next_in = const_cast<Bytef*>(data + pos);
    z.avail_in = static_cast<uInt>(take);
    pos += take;
    final = pos == end;
    const int flush = final ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
    do {
      if (z.total_out == slice.out.size()) slice.out.resize(slice.out.size() * 2);
      z.next_out = slice.out.data() + z.total_out;
      z.avail_out = static_cast<uInt>(std::min(slice.out.size() - z.total_out, kFeed));
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        slice.error = "encode png: compression failed";
        deflateEnd(&z);
        return;
      }
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : (z.avail_in != 0 || z.avail_out == 0));
  }
  slice.out.resize(z.total_out);
  deflateEnd(&z);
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
  const uLong crc = crc32_z(0L, out.data() + type_at, size + 4);
  put_u32(out, static_cast<std::uint32_t>(crc));
}

// Runs fn(i) for i in [0, count), on count - 1 extra threads and this one.
template <typename Fn>
void run_parallel(std::size_t count, Fn fn) {
  std::vector<std::jthread> pool;
  pool.reserve(count - 1);
  for (std::size_t i = 1; i < count; ++i) pool.emplace_back([&fn, i] { fn(i); });
  fn(0);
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
    // Slice boundaries at whole rows, so filtering splits the same way.
    std::vector<std::size_t> row_at(slices + 1);
    for (std::size_t i = 0; i <= slices; ++i) row_at[i] = image.height * i / slices;

    std::vector<std::uint8_t> filtered(total);
    std::vector<Slice> parts(slices);
    // Each slice needs the window before it, so filter everything first.
    run_parallel(slices, [&](std::size_t i) {
      filter_rows(image, row_at[i], row_at[i + 1], filtered.data());
    });
    run_parallel(slices, [&](std::size_t i) {
      deflate_slice(filtered.data(), row_at[i] * row_bytes, row_at[i + 1] * row_bytes,
                    i + 1 == slices, parts[i]);
    });
    for (const Slice& s : parts) {
      if (!s.error.empty()) return std::unexpected(s.error);
    }

    std::vector<std::uint8_t> idat;
    std::size_t idat_size = 6;
    for (const Slice& s : parts) idat_size += s.out.size();
    idat.reserve(idat_size);
    idat.push_back(0x78);  // deflate, 32 KiB window
    idat.push_back(0x5E);  // "fast" level hint; header checksum holds
    for (const Slice& s : parts) idat.insert(idat.end(), s.out.begin(), s.out.end());
    put_u32(idat, static_cast<std::uint32_t>(adler32_z(1L, filtered.data(), total)));

    std::vector<std::uint8_t> png;
    png.reserve(idat.size() + 64);
    static constexpr std::uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.insert(png.end(), std::begin(kSignature), std::end(kSignature));
    std::vector<std::uint8_t> ihdr;
    put_u32(ihdr, image.width);
    put_u32(ihdr, image.height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive, no interlace
    put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
    // IDAT chunks of at most 2^31 - 1 bytes each; one in practice.
    constexpr std::size_t kMaxChunk = 0x7FFFFFFF;
    for (std::size_t at = 0; at < idat.size(); at += kMaxChunk) {
      put_chunk(png, "IDAT", idat.data() + at, std::min(kMaxChunk, idat.size() - at));
    }
    put_chunk(png, "IEND", nullptr, 0);
    return png;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("encode png: ") + e.what());
  }
}

}  // namespace morva_runner::executor::platform
