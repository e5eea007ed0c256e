// Semantic versions: a parsed version writes out to a text that parses to
// an equal version, and compares equal to itself.
#include <cstddef>
#include <cstdint>
#include <morva_shell/semver.hpp>

#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using morva_shell::SemVer;
  const auto text = morva_fuzz::text_of(data, size);
  const auto v = SemVer::parse(text);
  if (!v) {
    if (v.error().empty()) morva_fuzz::broken("empty error", text);
    return 0;
  }
  const auto written = v->to_string();
  const auto again = SemVer::parse(written);
  if (!again) morva_fuzz::broken("written version does not parse", written);
  if (!(*again == *v) || again->build != v->build)
    morva_fuzz::broken("written version parses differently", written);
  if ((*v <=> *v) != 0) morva_fuzz::broken("version unequal to itself", text);
  return 0;
}
