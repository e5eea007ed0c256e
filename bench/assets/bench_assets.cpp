// Prints `asset_get/memcpy: R`: the median time to serve a 1 MiB script from
// the embedded table (lookup, Brotli decompression into a fresh buffer, the
// response record) over the median time to copy the same bytes into a fresh
// buffer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "assets/serve.hpp"
#include "bench_site.hpp"

namespace {

volatile std::size_t sink;

template <class F>
double seconds(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::ranges::nth_element(v, v.begin() + v.size() / 2);
  return v[v.size() / 2];
}

}  // namespace

int main() {
  using namespace morva_desktop::assets;
  const auto& table = bench_site();
  const auto plain = table.get("/assets/bench.js");
  if (!plain || plain->size() != (1u << 20)) {
    std::fprintf(stderr, "bench: the 1 MiB script is missing\n");
    return 1;
  }
  // Interleaved, so both see the same load on a shared machine.
  constexpr int runs = 301;
  std::vector<double> gets, copies;
  for (int i = 0; i < runs; ++i) {
    gets.push_back(seconds([&] {
      const auto r = serve_path(table, "/assets/bench.js", "morva://localhost");
      sink = r.body.size();
    }));
    copies.push_back(seconds([&] {
      std::string out(*plain);  // one allocation and one copy
      sink = out.size();
    }));
  }
  const double get = median(gets);
  const double copy = median(copies);
  std::fprintf(stderr, "asset_get: %.3f ms, memcpy: %.3f ms (1 MiB, median of %d)\n", get * 1e3,
               copy * 1e3, runs);
  std::printf("asset_get/memcpy: %.2f\n", get / copy);
  return 0;
}
