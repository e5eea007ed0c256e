#include "morva_runner/util/sleeper.hpp"

#include <thread>

namespace morva_runner::util {

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

}  // namespace morva_runner::util
