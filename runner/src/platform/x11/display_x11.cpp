#include "display_x11.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "morva_runner/util/text.hpp"

namespace morva_runner::platform::x11 {
namespace {

// Copies an X image (any depth) into RGBA at (dx, dy) of `out`. The common
// 32-bit little-endian BGRX layout takes a tight loop, the rest XGetPixel.
void copy_to_rgba(XImage* image, RgbaImage& out, std::uint32_t dx, std::uint32_t dy) {
  const auto w = static_cast<std::uint32_t>(image->width);
  const auto h = static_cast<std::uint32_t>(image->height);
  const bool bgrx = std::endian::native == std::endian::little && image->bits_per_pixel == 32 &&
                    image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                    image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* dst = out.pixels.data() + ((std::size_t{dy} + y) * out.width + dx) * 4;
    if (bgrx) {
      const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) +
                        std::size_t{y} * image->bytes_per_line;
      // A pixel at a time as one word: red and blue swap places, alpha is
      // set; this form vectorises, the bytewise one did not.
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint32_t p;
        std::memcpy(&p, src + std::size_t{x} * 4, 4);
        p = ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u;
        std::memcpy(dst + std::size_t{x} * 4, &p, 4);
      }
      continue;
    }
    const auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
      if (mask == 0) return 0;
      const int shift = std::countr_zero(mask);
      const unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    for (std::uint32_t x = 0; x < w; ++x) {
      const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
      dst[x * 4 + 0] = channel(p, image->red_mask);
      dst[x * 4 + 1] = channel(p, image->green_mask);
      dst[x * 4 + 2] = channel(p, image->blue_mask);
      dst[x * 4 + 3] = 0xFF;
    }
  }
}

struct XImageDeleter {
  void operator()(XImage* image) const {
    if (image) XDestroyImage(image);
  }
};
using XImagePtr = std::unique_ptr<XImage, XImageDeleter>;

}  // namespace

// A shared-memory image attached to the server, kept between captures of
// the same size.
class ShmImage final : public Attachment {
 public:
  static std::expected<std::unique_ptr<ShmImage>, std::string> create(Connection& c,
                                                                      std::uint32_t w,
                                                                      std::uint32_t h) {
    Display* d = c.get();
    const int screen = DefaultScreen(d);
    auto shm = std::unique_ptr<ShmImage>(new ShmImage(c));
    shm->image_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                  nullptr, &shm->info_, w, h);
    if (!shm->image_) return std::unexpected("XShmCreateImage failed");
    shm->info_.shmid = shmget(
        IPC_PRIVATE, static_cast<std::size_t>(shm->image_->bytes_per_line) * h, IPC_CREAT | 0600);
    if (shm->info_.shmid < 0) return std::unexpected("shmget: " + util::last_os_error());
    void* addr = shmat(shm->info_.shmid, nullptr, 0);
    // Removed now, freed by the kernel once both sides have detached.
    shmctl(shm->info_.shmid, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void*>(-1))
      return std::unexpected("shmat: " + util::last_os_error());
    shm->info_.shmaddr = shm->image_->data = static_cast<char*>(addr);
    shm->info_.readOnly = False;
    if (!XShmAttach(d, &shm->info_)) return std::unexpected("XShmAttach failed");
    if (auto error = c.sync_error()) return std::unexpected(*error);  // e.g. a remote display
    shm->attached_ = true;
    return shm;
  }

  ~ShmImage() {
    if (attached_ && !connection_.broken()) {
      XShmDetach(connection_.get(), &info_);
      XSync(connection_.get(), False);
    }
    if (info_.shmaddr) shmdt(info_.shmaddr);
    if (image_) {
      image_->data = nullptr;  // not malloc'd: XDestroyImage must not free it
      XDestroyImage(image_);
    }
  }

  [[nodiscard]] bool fits(std::uint32_t w, std::uint32_t h) const {
    return static_cast<std::uint32_t>(image_->width) == w &&
           static_cast<std::uint32_t>(image_->height) == h;
  }

  bool get(int x, int y) {
    return XShmGetImage(connection_.get(), connection_.root(), image_, x, y, AllPlanes) != 0;
  }
  [[nodiscard]] XImage* image() const { return image_; }

 private:
  explicit ShmImage(Connection& c) : connection_(c) {}

  Connection& connection_;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

X11Display::X11Display(std::optional<std::string> name) : connection_(std::move(name)) {}
X11Display::~X11Display() = default;

std::expected<std::vector<DisplayInfo>, std::string> X11Display::displays() {
  return connection_.run([](Connection& c) -> std::expected<std::vector<DisplayInfo>, std::string> {
    auto monitors = list_monitors(c);
    if (!monitors) return std::unexpected(monitors.error());
    std::int32_t ox = 0, oy = 0;
    for (const Monitor& m : *monitors) {
      if (m.primary) ox = m.x, oy = m.y;
    }
    std::vector<DisplayInfo> out;
    for (const Monitor& m : *monitors) {
      out.push_back({m.id, m.x - ox, m.y - oy, m.width, m.height, 1.0f, m.primary});
    }
    return out;
  });
}

std::expected<RgbaImage, std::string> X11Display::capture(const DisplayInfo& display) {
  return connection_.run([&](Connection& c) -> std::expected<RgbaImage, std::string> {
    Display* d = c.get();
    const auto [ox, oy] = main_origin(c);
    const int screen = DefaultScreen(d);
    // The display's rectangle in root coordinates, clipped to the root
    // window; whatever lies outside stays black.
    const std::int64_t x0 = std::int64_t{display.x} + ox, y0 = std::int64_t{display.y} + oy;
    const std::int64_t rx0 = std::max<std::int64_t>(x0, 0);
    const std::int64_t ry0 = std::max<std::int64_t>(y0, 0);
    const std::int64_t rx1 = std::min<std::int64_t>(x0 + display.width, DisplayWidth(d, screen));
    const std::int64_t ry1 = std::min<std::int64_t>(y0 + display.height, DisplayHeight(d, screen));
    if (display.width == 0 || display.height == 0) {
      return std::unexpected("capture display: the display has no area");
    }
    RgbaImage out{display.width, display.height, {}};
    out.pixels.resize(std::size_t{display.width} * display.height * 4);
    // Opaque black where the capture does not reach; a display inside the
    // root window (the usual case) is overwritten whole.
    if (x0 < 0 || y0 < 0 || x0 + display.width > DisplayWidth(d, screen) ||
        y0 + display.height > DisplayHeight(d, screen)) {
      for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 0xFF;
    }
    if (rx1 <= rx0 || ry1 <= ry0) return out;
    const auto w = static_cast<std::uint32_t>(rx1 - rx0);
    const auto h = static_cast<std::uint32_t>(ry1 - ry0);
    const auto dx = static_cast<std::uint32_t>(rx0 - x0), dy = static_cast<std::uint32_t>(ry0 - y0);

    if (XShmQueryExtension(d)) {
      auto* shm = dynamic_cast<ShmImage*>(c.attachment.get());
      if (!shm || !shm->fits(w, h)) {
        c.attachment.reset();
        shm = nullptr;
        if (auto created = ShmImage::create(c, w, h)) {
          shm = created->get();
          c.attachment = std::move(*created);
        }
      }
      if (shm && shm->get(static_cast<int>(rx0), static_cast<int>(ry0))) {
        copy_to_rgba(shm->image(), out, dx, dy);
        return out;
      }
      c.attachment.reset();  // fall back to XGetImage
      (void)c.sync_error();
    }
    XImagePtr image(XGetImage(d, c.root(), static_cast<int>(rx0), static_cast<int>(ry0), w, h,
                              AllPlanes, ZPixmap));
    if (auto error = c.sync_error(); error || !image) {
      return std::unexpected("capture display: " + error.value_or("XGetImage failed"));
    }
    copy_to_rgba(image.get(), out, dx, dy);
    return out;
  });
}

bool X11Display::can_capture() {
  auto result = connection_.run([](Connection& c) -> std::expected<void, std::string> {
    XImagePtr image(XGetImage(c.get(), c.root(), 0, 0, 1, 1, AllPlanes, ZPixmap));
    if (auto error = c.sync_error(); error || !image) {
      return std::unexpected(error.value_or("XGetImage failed"));
    }
    return {};
  });
  return result.has_value();
}

}  // namespace morva_runner::platform::x11
