// Small helpers shared by the computer-use actions and the desktop snapshot:
// rounding with saturation, Unicode trimming and an injectable sleep.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

namespace morva_runner::executor::computer {

// Blocks the calling thread; tests pass one that records instead.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// A Sleeper that really sleeps.
[[nodiscard]] Sleeper real_sleeper();

// Nearest integer, halves away from zero, converted with saturation at the
// bounds of T; NaN gives 0.
template <class T>
[[nodiscard]] T round_saturating(double value) noexcept {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(r);
}

// An integer clamped to the bounds of T.
template <class T>
[[nodiscard]] T saturate(std::int64_t value) noexcept {
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
    return std::numeric_limits<T>::min();
  }
  if (value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::numeric_limits<T>::max();
  }
  return static_cast<T>(value);
}

// The text without Unicode white space (the White_Space property) at both
// ends. Bytes that are not valid UTF-8 count as non-space.
[[nodiscard]] std::string_view trim_whitespace(std::string_view text) noexcept;

}  // namespace morva_runner::executor::computer
