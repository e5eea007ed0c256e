// screenshot_bench gen FILE          writes the 2880x1800 test image as raw RGBA
// screenshot_bench pipeline RUNS     resize to 1356x848 + PNG encode: "ms bytes"
//                                    (median milliseconds, PNG size)
// screenshot_bench action RUNS [PROBE]
//                                    the whole "screenshot" action on $DISPLAY:
//                                    median milliseconds; with PROBE, with that
//                                    GTK window active and read through the
//                                    accessibility bus
// screenshot_bench stages RUNS [PROBE]
//                                    each step of the action timed apart
//                                    (median ms), on standard output
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "screen_image.hpp"
#include "screenshot_action.hpp"

namespace {

using morva_runner::platform::encode_png;
using morva_runner::platform::resize_lanczos3;

constexpr std::uint32_t kWidth = 2880, kHeight = 1800;

template <typename Fn>
double median_ms(int runs, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int fail(const std::string& text) {
  std::fprintf(stderr, "screenshot_bench: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 3) {
    const auto img = bench_screenshot::make_screen_image(kWidth, kHeight);
    std::ofstream out(argv[2], std::ios::binary);
    out.write(reinterpret_cast<const char*>(img.pixels.data()),
              static_cast<std::streamsize>(img.pixels.size()));
    return out ? 0 : fail("cannot write the image");
  }
  if (mode == "pipeline" && argc == 3) {
    const auto img = bench_screenshot::make_screen_image(kWidth, kHeight);
    std::size_t bytes = 0;
    std::string error;
    const double ms = median_ms(std::atoi(argv[2]), [&] {
      auto small = resize_lanczos3(img, {1356, 848});
      if (!small) {
        error = small.error();
        return;
      }
      auto png = encode_png(*small);
      if (!png) {
        error = png.error();
        return;
      }
      bytes = png->size();
    });
    if (!error.empty()) return fail(error);
    std::printf("%.3f %zu\n", ms, bytes);
    return 0;
  }
  if (mode == "action" && (argc == 3 || argc == 4)) {
    if (argc == 4) {
      // The probe first: the platform meets the bus already up.
      if (!bench_screenshot::ensure_active_window()) return fail("cannot open the display");
      if (auto r = bench_screenshot::make_probe_active(argv[3]); !r) return fail(r.error());
      if (auto r = bench_screenshot::wait_for_focused_element(); !r) return fail(r.error());
      const double snapshot_ms = median_ms(std::atoi(argv[2]), [] {
        (void)morva_runner::executor::desktop_context::accessibility::capture(
            bench_screenshot::bench_platform().accessibility(), [](auto) {});
      });
      std::fprintf(stderr, "# the desktop snapshot alone: %.3f ms\n", snapshot_ms);
    }
    std::string error;
    const double ms = median_ms(std::atoi(argv[2]), [&] {
      if (auto r = bench_screenshot::run_screenshot_action(); !r) error = r.error();
    });
    if (!error.empty()) return fail(error);
    std::printf("%.3f\n", ms);
    return 0;
  }
  if (mode == "stages" && (argc == 3 || argc == 4)) {
    if (argc == 4) {
      if (!bench_screenshot::ensure_active_window()) return fail("cannot open the display");
      if (auto r = bench_screenshot::make_probe_active(argv[3]); !r) return fail(r.error());
      if (auto r = bench_screenshot::wait_for_focused_element(); !r) return fail(r.error());
    }
    auto r = bench_screenshot::print_stages(std::atoi(argv[2]));
    return r ? 0 : fail(r.error());
  }
  return fail(
      "usage: screenshot_bench gen FILE | pipeline RUNS | action RUNS [PROBE] | stages RUNS "
      "[PROBE]");
}
