#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <tuple>
#include <variant>

#include "exec/confine.hpp"
#include "exec/path_text.hpp"
#include "morva_runner/executor/executor.hpp"
#include "morva_runner/runtime/process.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::exec {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::ExecResult;
using Clock = std::chrono::steady_clock;

ExecResult failure(std::string text) {
  return ExecResult{-1, {}, std::move(text)};
}

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return util::os_error(ec.value());
  return ec.message();
}

// Reads the pipe to its end, keeping only the first output_limit bytes so a
// command printing gigabytes costs no memory.
runtime::Task<std::string> drain(asio::posix::stream_descriptor& pipe) {
  std::string kept;
  std::array<char, 65536> buf;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
    if (kept.size() < output_limit)
      kept.append(buf.data(), std::min(n, output_limit - kept.size()));
  }
  co_return kept;
}

runtime::Task<int> wait_exit(runtime::Process& child) {
  auto status = co_await child.wait();
  if (!status) throw std::runtime_error(status.error());
  co_return *status;
}

// The deadline T seconds from now, or nullopt when it cannot be represented.
std::optional<Clock::time_point> deadline_after(std::uint64_t seconds) {
  const auto now = Clock::now();
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return std::nullopt;
  return now + std::chrono::seconds(seconds);
}

}  // namespace

std::string truncate_bytes(std::string_view bytes, std::size_t limit) {
  return util::utf8_lossy(bytes.substr(0, std::min(bytes.size(), limit)));
}

runtime::Task<ExecResult> Executor::exec(protocol::ExecPayload payload) const {
  const std::uint64_t timeout = payload.timeout.value_or(default_timeout_seconds);
  runtime::ProcessOptions options;
  // The child starts in the directory opened here, so a directory swapped
  // for a link after the check cannot move it elsewhere.
  runtime::UniqueFd dir;
  if (payload.cwd && !payload.cwd->empty()) {
    auto fd = detail::open_confined(root(), *payload.cwd, O_PATH | O_DIRECTORY);
    if (!fd) co_return failure(fd.error().text());
    dir = std::move(*fd);
    options.cwd_fd = dir.get();
  } else if (root().fd) {
    options.cwd_fd = root().fd.get();
  } else {
    options.cwd = work_dir_.native();
  }
  // A NUL would cut the command or directory short and run something else.
  if (!detail::c_path(payload.command) || (options.cwd && !detail::c_path(*options.cwd)))
    co_return failure(util::os_error(EINVAL));

  options.program = "sh";
  options.args = {"-c", std::move(payload.command)};
  options.stdin_mode = runtime::Stdio::inherit;
  auto child = runtime::Process::spawn(options);
  dir.reset();
  if (!child) co_return failure(std::move(child.error()));
  const auto deadline = deadline_after(timeout);

  std::optional<ExecResult> result;
  try {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor out(ex, child->take_stdout().release());
    asio::posix::stream_descriptor err(ex, child->take_stderr().release());
    auto collect = drain(out) && drain(err) && wait_exit(*child);
    std::optional<std::tuple<std::string, std::string, int>> done;
    if (deadline) {
      asio::steady_timer timer(ex, *deadline);
      auto first =
          co_await (std::move(collect) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (first.index() == 0) done = std::move(std::get<0>(first));
    } else {
      done = co_await std::move(collect);
    }
    if (done) {
      auto& [o, e, status] = *done;
      result = ExecResult{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                          truncate_bytes(o, output_limit), truncate_bytes(e, output_limit)};
    } else {
      // Not killed: the child runs on and the background reaper collects it.
      child->detach();
      result = failure(fmt::format("command timed out after {}s", timeout));
    }
  } catch (const boost::system::system_error& e) {
    result = failure(error_text(e.code()));
  } catch (const std::exception& e) {
    result = failure(e.what());
  }
  co_return std::move(*result);
}

}  // namespace morva_runner::executor::exec
