// An injectable blocking sleep: code that waits between steps takes one, and
// tests pass one that records instead of sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace morva_runner::util {

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// A Sleeper that really sleeps.
[[nodiscard]] Sleeper real_sleeper();

}  // namespace morva_runner::util
