/*
 * Checks round_saturating for signed and unsigned 32-bit targets. Halves round away from zero, NaN
 * gives 0, and out-of-range values clamp to the type's ends: -2.5 gives -3 signed but 0 unsigned,
 * and 5e9 and infinity give each type's maximum.
 */
#include "morva_runner/util/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morva_runner::util {
namespace {

TEST(RoundSaturating, RoundsHalvesAwayFromZeroAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::int32_t i32;
    std::uint32_t u32;
  };
  const std::vector<Case> cases = {
      {0.5, 1, 1},
      {-0.5, -1, 0},
      {2.5, 3, 3},
      {-2.5, -3, 0},
      {2.4999, 2, 2},
      {nan, 0, 0},
      {inf, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
      {-inf, std::numeric_limits<std::int32_t>::min(), 0},
      {5e9, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(round_saturating<std::int32_t>(c.value), c.i32);
    EXPECT_EQ(round_saturating<std::uint32_t>(c.value), c.u32);
  }
}

}  // namespace
}  // namespace morva_runner::util
