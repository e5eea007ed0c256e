// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) with the standard
// precedence: build metadata is ignored, a pre-release sorts before its
// release, and dot-separated identifiers compare numerically when both are
// numeric, numeric before alphanumeric, and by length when one is a prefix.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace morva_shell {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty for a release
  std::vector<std::string> build;  // build metadata, never compared

  [[nodiscard]] static std::expected<SemVer, std::string> parse(std::string_view text);
  [[nodiscard]] std::string to_string() const;

  // Precedence order; two versions differing only in build metadata are equivalent.
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace morva_shell
