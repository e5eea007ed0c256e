#include <thread>

#include "morva_runner/executor/computer_support.hpp"

namespace morva_runner::executor::computer {

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

}  // namespace morva_runner::executor::computer
