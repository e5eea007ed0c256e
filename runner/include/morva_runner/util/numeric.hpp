// Rounding and narrowing that saturate at the target type's bounds instead
// of wrapping or being undefined.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace morva_runner::util {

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

}  // namespace morva_runner::util
