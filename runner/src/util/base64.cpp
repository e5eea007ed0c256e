#include "morva_runner/util/base64.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace morva_runner::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char b) {
  return fmt::format("Invalid symbol {}, offset {}.", b, offset);
}

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  out.resize((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0, o = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (const auto rem = in.size() - i; rem > 0) {
    std::uint32_t v = p[i] << 16;
    if (rem == 2) v |= p[i + 1] << 8;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = rem == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t rem = in.size() % 4;
  // A lone trailing symbol outside the alphabet (a newline, say) is named
  // before the length is.
  if (rem == 1 && p[in.size() - 1] != '=' && kTable[p[in.size() - 1]] == kInvalid) {
    return std::unexpected(invalid_symbol(in.size() - 1, p[in.size() - 1]));
  }
  // Every quad but the last is free of padding; the last is checked apart.
  std::size_t body = in.size() - rem;
  if (rem == 0 && body >= 4) body -= 4;

  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto m = kTable[p[i + k]];
      if (m == kInvalid) return std::unexpected(invalid_symbol(i + k, p[i + k]));
      v = (v << 6) | m;
    }
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }

  std::size_t morsels_n = 0, pads = 0, first_pad = 0;
  unsigned char last_symbol = 0;
  std::uint8_t morsels[4] = {0, 0, 0, 0};
  for (std::size_t k = 0; body + k < in.size(); ++k) {
    const auto b = p[body + k];
    if (b == '=') {
      if (k < 2) return std::unexpected(invalid_symbol(body + k, b));
      if (pads == 0) first_pad = k;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(body + first_pad, '='));
    const auto m = kTable[b];
    if (m == kInvalid) return std::unexpected(invalid_symbol(body + k, b));
    last_symbol = b;
    morsels[morsels_n++] = m;
  }
  if (!in.empty() && morsels_n < 2) {
    return std::unexpected(fmt::format("Invalid input length: {}", body + morsels_n));
  }
  if ((pads + morsels_n) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t tail_bytes = morsels_n * 6 / 8;
  const std::uint32_t v = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                          (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  const std::uint32_t mask = tail_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (tail_bytes * 8);
  if ((v & mask) != 0) {
    return std::unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsels_n - 1));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k)
    out.push_back(static_cast<char>((v >> (24 - 8 * k)) & 0xFF));
  return out;
}

}  // namespace morva_runner::util
