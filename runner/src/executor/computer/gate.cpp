#include "morva_runner/executor/computer/gate.hpp"

#include <fmt/format.h>

#include <exception>

#include "morva_runner/runtime/runtime.hpp"

namespace morva_runner::executor::computer {

runtime::Task<std::expected<protocol::ComputerActionResultPayload, std::string>> perform_action(
    platform::ComputerPlatform& platform, protocol::ComputerActionPayload request,
    util::Sleeper sleep) {
  using Result = std::expected<protocol::ComputerActionResultPayload, std::string>;
  {
    auto status = computer_use_status(platform);
    if (!status.supported) {
      co_return std::unexpected(
          status.reason.value_or("computer use is not available on this host"));
    }
  }
  // A named job, not a temporary inside co_await: g++ 12 mishandles lambda
  // captures in a co_await expression.
  auto job = [&platform, request = std::move(request), sleep = std::move(sleep)]() -> Result {
    // An exception must not escape the request; it becomes the text.
    try {
      return perform_action_blocking(platform, request, sleep);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("computer action task failed: {}", e.what()));
    } catch (...) {
      return std::unexpected(std::string{"computer action task failed"});
    }
  };
  auto result = co_await runtime::spawn_blocking(std::move(job));
  co_return result;
}

}  // namespace morva_runner::executor::computer
