#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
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

// Both output pipes read to their end, each keeping only its first
// output_limit bytes (a command printing gigabytes costs no memory), or the
// deadline, whichever comes first. One state machine whose handlers all run
// on the task's strand: no coroutine is started per pipe, so no handler is
// posted to another thread on the way.
class Streams : public std::enable_shared_from_this<Streams> {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code, bool)>;

  Streams(const asio::any_io_executor& ex, runtime::UniqueFd out, runtime::UniqueFd err)
      : pipes_{asio::posix::stream_descriptor(ex, out.release()),
               asio::posix::stream_descriptor(ex, err.release())},
        timer_(ex) {}

  // Completes with (error, timed_out).
  template <class Token>
  auto collect(std::optional<Clock::time_point> deadline, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [self = shared_from_this(), deadline](auto handler) {
          self->handler_.emplace(std::move(handler));
          self->start(deadline);
        },
        token);
  }

  std::string kept[2];

 private:
  void start(std::optional<Clock::time_point> deadline) {
    if (deadline) {
      timer_.expires_at(*deadline);
      timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->finish({}, true);
      });
    }
    read(0);
    read(1);
  }

  void read(int i) {
    pipes_[i].async_read_some(
        asio::buffer(buf_[i]),
        [self = shared_from_this(), i](boost::system::error_code ec, std::size_t n) {
          if (self->finished_) return;
          if (ec == asio::error::eof) {
            if (--self->open_ == 0) self->finish({}, false);
            return;
          }
          if (ec) return self->finish(ec, false);
          auto& k = self->kept[i];
          if (k.size() < output_limit)
            k.append(self->buf_[i].data(), std::min(n, output_limit - k.size()));
          self->read(i);
        });
  }

  // Stops waiting at once: the pipes are closed, pending handlers end
  // aborted.
  void finish(boost::system::error_code ec, bool timed_out) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    for (auto& p : pipes_) p.close(ignored);
    auto h = std::move(*handler_);
    handler_.reset();
    std::move(h)(ec, timed_out);
  }

  asio::posix::stream_descriptor pipes_[2];
  asio::steady_timer timer_;
  std::array<char, 65536> buf_[2];
  std::optional<Handler> handler_;
  int open_ = 2;
  bool finished_ = false;
};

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
    auto streams = std::make_shared<Streams>(ex, child->take_stdout(), child->take_stderr());
    auto [ec, timed_out] = co_await streams->collect(deadline, asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
    if (timed_out) {
      // Not killed: the child runs on and the background reaper collects it.
      child->detach();
      result = failure(fmt::format("command timed out after {}s", timeout));
    } else {
      // Both streams have ended: by then the child has almost always exited
      // and is reaped without waiting (the deadline still bounds the wait).
      std::optional<int> status = child->try_wait();
      if (!status) {
        if (deadline) {
          asio::steady_timer timer(ex, *deadline);
          auto first =
              co_await (wait_exit(*child) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
          if (first.index() == 0) status = std::get<0>(first);
        } else {
          status = co_await wait_exit(*child);
        }
      }
      if (status) {
        result = ExecResult{WIFEXITED(*status) ? WEXITSTATUS(*status) : -1,
                            truncate_bytes(streams->kept[0], output_limit),
                            truncate_bytes(streams->kept[1], output_limit)};
      } else {
        child->detach();
        result = failure(fmt::format("command timed out after {}s", timeout));
      }
    }
  } catch (const boost::system::system_error& e) {
    result = failure(error_text(e.code()));
  } catch (const std::exception& e) {
    result = failure(e.what());
  }
  co_return std::move(*result);
}

}  // namespace morva_runner::executor::exec
