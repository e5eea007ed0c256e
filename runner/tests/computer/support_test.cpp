/*
 * Checks two helpers from computer_support. round_saturating rounds halves away from zero and
 * clamps to the target type's range. trim_whitespace strips Unicode white space from both ends of
 * UTF-8 text. NaN rounds to 0, and negative values become 0 for unsigned targets. Trimming stops
 * at any byte that does not start a white-space character, so invalid or truncated UTF-8 stays in
 * place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "morva_runner/executor/computer_support.hpp"

namespace morva_runner::executor::computer {
namespace {

TEST(RoundSaturating, RoundsHalvesAwayFromZeroAndSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::int32_t i32;
    std::uint32_t u32;
  };
  // 5e9 exceeds both 32-bit maxima, so it saturates exactly like infinity.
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

TEST(TrimWhitespace, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // U+0085, U+1680 and U+2029 count as white space, while U+200B does not.
  const std::vector<Case> cases = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u2003x\u3000\u2029", "x"},
      {"\u0085x\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"", ""},
      {"\xff x \xff", "\xff x \xff"},
      {" \xe2\x80", "\xe2\x80"},  // a truncated sequence stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_whitespace(c.text), c.expected);
  }
}

}  // namespace
}  // namespace morva_runner::executor::computer
