/*
 * Builds and evaluates a hash-and-displace perfect hash over a fixed set of string keys.
 * siphash128 hashes a key under a 64-bit K, and hash_key splits the result into three 32-bit parts
 * for bucket and slot. build steps through K values until try_build finds, for every bucket, a
 * displacement pair that sends all of its keys to distinct free slots. The resulting Layout holds
 * K, each bucket's pair and, for each slot, its key's index.
 */
#include "assets/phf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

namespace morva_desktop::assets::phf {
namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void rounds(int n) noexcept {
    for (int i = 0; i < n; ++i) round();
  }
  void absorb(std::uint64_t m, int c) noexcept {
    v3 ^= m;
    rounds(c);
    v0 ^= m;
  }
  [[nodiscard]] std::uint64_t fold() const noexcept { return v0 ^ v1 ^ v2 ^ v3; }
};

// Loads n bytes (0 to 8) little-endian, leaving the higher bytes zero; with n equal to 0 it
// returns 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

// Lambda of the hash-and-displace scheme: about five keys per bucket.
constexpr std::size_t keys_per_bucket = 5;

std::optional<Layout> try_build(std::span<const std::string_view> keys, std::uint64_t k) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  // Ceiling division: 12 keys give (12 + 4) / 5 = 3 buckets, and 0 keys give an empty layout.
  const std::size_t bucket_count = (keys.size() + keys_per_bucket - 1) / keys_per_bucket;
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  for (auto key : keys) hashes.push_back(hash_key(key, k));

  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::uint32_t i = 0; i < n; ++i) buckets[bucket(hashes[i], bucket_count)].push_back(i);
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t i = 0; i < bucket_count; ++i) order[i] = i;
  // Largest buckets are placed first, while most slots are free; stable_sort keeps equal sizes in
  // index order, so the layout depends only on the keys and K.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  constexpr std::uint32_t empty = UINT32_MAX;
  Layout layout;
  layout.key = k;
  layout.displacements.assign(bucket_count, Displacement{0, 0});
  layout.slots.assign(n, empty);
  std::vector<std::uint64_t> tried(n, 0);  // generation that last claimed a slot
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> claimed;

  for (std::size_t b : order) {
    bool placed = false;
    for (std::uint32_t a = 0; a < n && !placed; ++a) {
      for (std::uint32_t d = 0; d < n && !placed; ++d) {
        ++generation;
        claimed.clear();
        const Displacement pair{a, d};
        bool fits = true;
        for (std::uint32_t key : buckets[b]) {
          const auto s = slot(hashes[key], pair, n);
          // A pair is rejected when a slot is already filled by an earlier bucket, or when another
          // key of this bucket claimed it in this attempt. The per-attempt generation resets tried
          // without clearing it.
          if (layout.slots[s] != empty || tried[s] == generation) {
            fits = false;
            break;
          }
          tried[s] = generation;
          claimed.push_back(s);
        }
        if (!fits) continue;
        layout.displacements[b] = pair;
        for (std::size_t i = 0; i < claimed.size(); ++i) layout.slots[claimed[i]] = buckets[b][i];
        placed = true;
      }
    }
    // One bucket with no fitting pair among the n*n tries abandons this K.
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

Hash128 siphash128(std::string_view bytes, std::uint64_t k0, std::uint64_t k1, int c,
                   int d) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(p + i, 8), c);
  // The final word puts the length mod 256 in its top byte: an 11-byte key absorbs one full word,
  // then (11 << 56) | its last 3 bytes.
  const std::uint64_t last = (static_cast<std::uint64_t>(bytes.size() & 0xff) << 56) |
                             load_le(p + whole, bytes.size() - whole);
  s.absorb(last, c);
  s.v2 ^= 0xee;
  s.rounds(d);
  const std::uint64_t first = s.fold();
  s.v1 ^= 0xdd;
  s.rounds(d);
  return Hash128{first, s.fold()};
}

KeyHashes hash_key(std::string_view key, std::uint64_t k) noexcept {
  // The high and low halves of the first word and the low half of the second become the three
  // 32-bit parts.
  const auto h = siphash128(key, 0, k, 1, 3);
  return KeyHashes{static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
                   static_cast<std::uint32_t>(h.second)};
}

std::optional<Layout> build(std::span<const std::string_view> keys) {
  // Identical keys always share a slot, so no K could place them and the loop below would never
  // end.
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) {
    return std::nullopt;
  }
  // A fixed sequence of K keeps builds reproducible (splitmix64).
  std::uint64_t seed = 0x6d6f7276615f6173ULL;
  // No bound on attempts: the loop keeps stepping the seed until some K places every bucket.
  for (;;) {
    seed += 0x9e3779b97f4a7c15ULL;
    std::uint64_t k = seed;
    k = (k ^ (k >> 30)) * 0xbf58476d1ce4e5b9ULL;
    k = (k ^ (k >> 27)) * 0x94d049bb133111ebULL;
    k ^= k >> 31;
    if (auto layout = try_build(keys, k)) return layout;
  }
}

}  // namespace morva_desktop::assets::phf
