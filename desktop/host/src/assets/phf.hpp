// The asset table's lookup: hash-and-displace over SipHash-1-3 (128-bit
// result, key pair (0, K)). The generator builds it; the table only hashes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"

namespace morva_desktop::assets::phf {

struct Hash128 {
  std::uint64_t first;
  std::uint64_t second;
};

// SipHash with `c` compression and `d` finalisation rounds, 128-bit result.
[[nodiscard]] Hash128 siphash128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c,
                                 int d) noexcept;

struct KeyHashes {
  std::uint32_t g;   // bits 32..63 of the first half: picks the displacement
  std::uint32_t f1;  // low 32 bits of the first half
  std::uint32_t f2;  // low 32 bits of the second half
};

[[nodiscard]] KeyHashes hash_key(std::string_view key, std::uint64_t k) noexcept;

// The slot of a key with hashes h under its bucket's displacement pair.
[[nodiscard]] inline std::uint32_t slot(const KeyHashes& h, const Displacement& d,
                                        std::uint32_t entries) noexcept {
  return (d.b + h.f1 * d.a + h.f2) % entries;
}

[[nodiscard]] inline std::uint32_t bucket(const KeyHashes& h, std::size_t buckets) noexcept {
  return static_cast<std::uint32_t>(h.g % buckets);
}

struct Layout {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::uint32_t> slots;  // slot -> index into the keys given
};

// A perfect hash over distinct keys; nothing when keys repeat.
[[nodiscard]] std::optional<Layout> build(std::span<const std::string_view> keys);

}  // namespace morva_desktop::assets::phf
