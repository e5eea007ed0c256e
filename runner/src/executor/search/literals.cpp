#include "search/literals.hpp"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morva_runner::executor::search {
namespace {

// How common each byte is in source text (log scale, 0 = rare); measured
// once over C headers and Python sources.
constexpr std::array<unsigned char, 256> byte_rank = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   173, 196, 0,   75,  101, 0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   218, 140, 165, 179, 127, 136,
    154, 166, 189, 189, 189, 147, 186, 170, 176, 178, 182, 176, 171, 165, 160, 171, 159, 155, 160,
    170, 172, 176, 163, 166, 164, 122, 154, 186, 174, 187, 178, 192, 176, 176, 168, 187, 150, 171,
    188, 178, 188, 188, 185, 149, 187, 194, 189, 175, 169, 156, 176, 167, 147, 151, 159, 150, 116,
    205, 135, 196, 179, 195, 193, 206, 191, 182, 187, 199, 150, 185, 192, 185, 200, 197, 191, 153,
    197, 200, 202, 188, 176, 173, 178, 182, 158, 158, 147, 158, 117, 0,   97,  63,  56,  49,  47,
    52,  57,  56,  52,  39,  39,  39,  27,  27,  78,  27,  49,  49,  45,  61,  64,  39,  43,  78,
    54,  86,  35,  47,  82,  81,  49,  66,  47,  57,  27,  56,  64,  27,  61,  39,  57,  95,  27,
    43,  47,  43,  35,  35,  54,  61,  69,  35,  49,  49,  53,  35,  59,  49,  47,  39,  59,  35,
    55,  51,  0,   0,   96,  87,  43,  43,  0,   0,   35,  0,   0,   0,   0,   0,   65,  72,  59,
    58,  0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   70,  99,  0,
    35,  0,   0,   0,   0,   0,   35,  0,   0,   0,   0,   43,  45,  0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,
};

bool is_meta(char c) {
  return std::strchr(".+*?()|[]{}^$\\", c) != nullptr && c != '\0';
}

// Past the bracket class opening at b[i], ending where the engine ends it:
// a `]` right after the opening (or its `^`) is a member, and `[:` starts a
// named class only if a `:]` follows somewhere (else `[` is a member).
std::size_t skip_class(std::string_view b, std::size_t i) {
  ++i;
  if (i < b.size() && b[i] == '^') ++i;
  if (i < b.size() && b[i] == ']') ++i;
  while (i < b.size() && b[i] != ']') {
    if (b[i] == '\\') {
      i += 2;
    } else if (b.substr(i, 2) == "[:" && b.find(":]", i + 2) != std::string_view::npos) {
      i = b.find(":]", i + 2) + 2;
    } else {
      ++i;
    }
  }
  return std::min(i + 1, b.size());
}

// Past the quoted text of a `\Q` whose `\` is at b[i]: up to and with
// `\E`, or to the end.
std::size_t skip_quoted(std::string_view b, std::size_t i) {
  const auto end = b.find("\\E", i + 2);
  return end == std::string_view::npos ? b.size() : end + 2;
}

// The longest run of plain characters outside groups and classes that
// every match of `branch` contains.
std::string longest_run(std::string_view b) {
  std::string best, run;
  auto flush = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  std::size_t i = 0;
  int depth = 0;
  while (i < b.size()) {
    const char c = b[i];
    if (c == '\\') {
      const char d = i + 1 < b.size() ? b[i + 1] : '\0';
      i += 2;
      if (!std::isalnum(static_cast<unsigned char>(d)) && static_cast<unsigned char>(d) < 0x80) {
        // An escaped punctuation character stands for itself.
        if (depth == 0 && d) run.push_back(d);
        continue;
      }
      // Classes, assertions and coded characters end the run; skip their
      // arguments so they are not taken for literal text.
      flush();
      if (d == 'x' || d == 'p' || d == 'P') {
        if (i < b.size() && b[i] == '{') {
          const auto end = b.find('}', i);
          i = end == std::string_view::npos ? b.size() : end + 1;
        } else {
          i += d == 'x' ? 2 : 1;
        }
      } else if (d == 'Q') {
        i = skip_quoted(b, i - 2);
      } else if (d >= '0' && d <= '7') {
        while (i < b.size() && b[i] >= '0' && b[i] <= '7') ++i;
      }
      continue;
    }
    if (c == '[') {
      flush();
      i = skip_class(b, i);
      continue;
    }
    if (c == '(') {
      flush();
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      flush();
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    if (c == '|' && depth == 0) return {};  // not one alternative after all
    if (depth > 0) {
      ++i;
      continue;
    }
    if (c == '+') {
      // At least once: the run up to here is required, what follows is not
      // adjacent to it.
      flush();
      ++i;
      continue;
    }
    if (c == '{') {
      // A counted repetition: the character before may be absent ({0,n}),
      // and the counts are no text.
      const auto end = b.find('}', i);
      if (end != std::string_view::npos) i = end;
    }
    if (c == '?' || c == '*' || c == '{') {
      // The character before is optional (or counted): it leaves the run.
      if (!run.empty()) {
        // Drop the whole last UTF-8 character.
        std::size_t k = run.size() - 1;
        while (k > 0 && (static_cast<unsigned char>(run[k]) & 0xC0) == 0x80) --k;
        run.resize(k);
      }
      flush();
      ++i;
      continue;
    }
    if (is_meta(c)) {
      flush();
      ++i;
      continue;
    }
    run.push_back(c);
    ++i;
  }
  flush();
  return best;
}

}  // namespace

std::vector<std::string> required_literals(std::string_view pattern, std::size_t min_length) {
  // Case folding anywhere makes literal bytes unreliable.
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos;
       at = pattern.find("(?", at + 2)) {
    const auto end = pattern.find_first_of(":)", at + 2);
    if (pattern.substr(at + 2, end == std::string_view::npos ? 0 : end - at - 2).find('i') !=
        std::string_view::npos)
      return {};
  }
  // Split at `|` outside groups, classes and escapes.
  std::vector<std::string_view> branches;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size() && pattern[i + 1] == 'Q') {
      i = skip_quoted(pattern, i) - 1;
    } else if (c == '\\') {
      ++i;
    } else if (c == '[') {
      i = skip_class(pattern, i) - 1;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == '|' && depth == 0) {
      branches.push_back(pattern.substr(start, i - start));
      start = i + 1;
    }
  }
  branches.push_back(pattern.substr(start));
  std::vector<std::string> out;
  for (auto b : branches) {
    auto lit = longest_run(b);
    if (lit.size() < min_length) return {};
    out.push_back(std::move(lit));
  }
  return out;
}

LiteralFinder::LiteralFinder(std::vector<std::string> literals) {
  auto rank = [](char c) { return byte_rank[static_cast<unsigned char>(c)]; };
  for (auto& l : literals) {
    Needle n;
    n.bytes = std::move(l);
    for (std::size_t k = 1; k < n.bytes.size(); ++k) {
      if (rank(n.bytes[k]) < rank(n.bytes[n.rare])) n.rare = k;
    }
    n.rare2 = n.rare == 0 && n.bytes.size() > 1 ? 1 : 0;
    for (std::size_t k = 0; k < n.bytes.size(); ++k) {
      if (k != n.rare && rank(n.bytes[k]) < rank(n.bytes[n.rare2])) n.rare2 = k;
    }
    needles_.push_back(std::move(n));
  }
}

void LiteralFinder::reset() noexcept {
  for (auto& n : needles_) n.known = false;
}

namespace {

#if defined(__x86_64__)
// Starts in [pos, last] where the needle's two chosen bytes both sit, 32 at
// a time; each is checked whole.
__attribute__((target("avx2"))) std::size_t find_pair_avx2(std::string_view needle, std::size_t i1,
                                                           std::size_t i2, std::string_view text,
                                                           std::size_t pos) {
  const std::size_t len = needle.size();
  const std::size_t last = text.size() - len;  // the last possible start
  const char* t = text.data();
  const __m256i b1 = _mm256_set1_epi8(needle[i1]);
  const __m256i b2 = _mm256_set1_epi8(needle[i2]);
  for (; pos + 31 <= last; pos += 32) {
    const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + pos + i1));
    const __m256i c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + pos + i2));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(c1, b1), _mm256_cmpeq_epi8(c2, b2))));
    while (mask) {
      const auto at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(t + at, needle.data(), len) == 0) return at;
      mask &= mask - 1;
    }
  }
  for (; pos <= last; ++pos) {
    if (t[pos + i1] == needle[i1] && t[pos + i2] == needle[i2] &&
        std::memcmp(t + pos, needle.data(), len) == 0)
      return pos;
  }
  return std::string_view::npos;
}

__attribute__((target("avx2"))) std::size_t count_byte_avx2(std::string_view text,
                                                            char c) noexcept {
  const __m256i b = _mm256_set1_epi8(c);
  const char* t = text.data();
  std::size_t n = 0, i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    n += static_cast<std::size_t>(__builtin_popcount(
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, b)))));
  }
  for (; i < text.size(); ++i) n += t[i] == c;
  return n;
}

// Set during static initialisation, hence the explicit init.
const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

}  // namespace

std::size_t count_byte(std::string_view text, char c) noexcept {
#if defined(__x86_64__)
  if (has_avx2) return count_byte_avx2(text, c);
#endif
  std::size_t n = 0;
  for (const char *p = text.data(), *e = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(e - p)))); ++p)
    ++n;
  return n;
}

std::size_t LiteralFinder::find_one(const Needle& n, std::string_view text, std::size_t pos) {
  const std::size_t len = n.bytes.size();
  if (pos + len > text.size()) return std::string_view::npos;
#if defined(__x86_64__)
  if (has_avx2 && len > 1) return find_pair_avx2(n.bytes, n.rare, n.rare2, text, pos);
#endif
  const char rare = n.bytes[n.rare];
  while (pos + len <= text.size()) {
    const char* from = text.data() + pos + n.rare;
    const auto* hit =
        static_cast<const char*>(std::memchr(from, rare, text.size() - len + 1 - pos));
    if (!hit) return std::string_view::npos;
    const std::size_t start = static_cast<std::size_t>(hit - text.data()) - n.rare;
    if (std::memcmp(text.data() + start, n.bytes.data(), len) == 0) return start;
    pos = start + 1;
  }
  return std::string_view::npos;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t pos) {
  std::size_t best = std::string_view::npos;
  for (auto& n : needles_) {
    if (!n.known || (n.next != std::string_view::npos && n.next < pos)) {
      n.next = find_one(n, text, pos);
      n.known = true;
    }
    best = std::min(best, n.next);
  }
  return best;
}

}  // namespace morva_runner::executor::search
