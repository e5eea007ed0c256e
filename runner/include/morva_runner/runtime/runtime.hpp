// The asynchronous runtime: a pool of worker threads running coroutine tasks,
// a separate blocking pool for work that may block a thread for long
// (terminal readers, computer actions, file operations), and one loop thread
// for connections.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "morva_runner/runtime/task.hpp"
#include "morva_runner/runtime/wait_list.hpp"

namespace morva_runner::runtime {

namespace detail {
struct TaskState {
  std::mutex mutex;
  bool finished = false;
  WaitList joiners;
  asio::cancellation_signal signal;  // emitted on the task's strand only
  asio::strand<asio::io_context::executor_type> strand;
  explicit TaskState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
};
// Logs what escaped a task; cancellation is not an error.
void report_task_exception(std::exception_ptr e) noexcept;
}  // namespace detail

// A handle to a spawned task. Dropping it does not stop the task.
class JoinHandle {
 public:
  JoinHandle() = default;
  // Asks the task to stop: its pending operation completes with
  // operation_aborted. Returns at once.
  void abort() const;
  // Waits until the task has ended (normally, by exception or aborted).
  [[nodiscard]] Task<void> join() const;
  [[nodiscard]] bool is_finished() const;

 private:
  friend class Runtime;
  explicit JoinHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> s_;
};

class Runtime {
 public:
  // Starts `workers` threads (at least one).
  explicit Runtime(unsigned workers = std::max(2u, std::thread::hardware_concurrency()));
  // Stops the loop and joins the workers (a worker that destroys its own
  // runtime is detached instead).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& context() noexcept { return *ctx_; }
  [[nodiscard]] asio::any_io_executor executor() { return ctx_->get_executor(); }

  // Runs the task on a strand of its own. Exceptions that escape it are
  // logged, never rethrown.
  JoinHandle spawn(Task<void> task);

  // The same for a callable returning Task<void>, kept alive until the task
  // ends. Prefer this with lambdas: `spawn([&] -> Task<void> {...})`, since
  // the captures of a lambda coroutine called in place die with the
  // temporary (`spawn([&]() -> Task<void> {...}())` is a use-after-free when
  // it captures anything).
  template <class F>
  requires std::is_invocable_r_v<Task<void>, F&> JoinHandle spawn(F f) {
    return spawn(call_owned(std::move(f)));
  }

  // Runs a task and blocks the calling (non-worker) thread until it ends;
  // for entry points and tests. Rethrows what the task threw.
  template <class T>
  T block_on(Task<T> task);
  template <class F>
  requires std::is_invocable_v<F&>
  auto block_on(F f) { return block_on(call_owned(std::move(f))); }

  // A task owning the callable that makes it.
  template <class F>
  static auto call_owned(F f) -> std::invoke_result_t<F&> {
    co_return co_await f();
  }

 private:
  // On the heap: when the last owner lets go from inside a task, the worker
  // running it still needs the context, which is then left to the process.
  std::unique_ptr<asio::io_context> ctx_ = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Runs `job` on a thread of the blocking pool: a few threads take the jobs,
// and threads are added only while every one of them is held by a job that
// blocks, so a job may block for as long as it likes. spawn_blocking's
// awaiting task resumes on its own executor with the job's result. Not
// cancellable: the job runs to its end.
void submit_blocking(std::move_only_function<void()> job);
// The same for jobs that arrived together: one wake-up for the batch.
void submit_blocking(std::vector<std::move_only_function<void()>> batch);
// The pool's threads now (for tests and benchmarks).
[[nodiscard]] std::size_t blocking_pool_threads();

template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  struct Out {
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    std::exception_ptr error;
  };
  auto out = std::make_shared<Out>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
        submit_blocking([out, f = std::move(f), h = std::move(handler), ex]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out->value.emplace('x');
            } else {
              out->value.emplace(f());
            }
          } catch (...) {
            out->error = std::current_exception();
          }
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out->value);
}

// A process-wide event loop with one thread of its own, for connections:
// every handler of a connection runs on that thread, so a frame goes from
// the socket to its answer without waking another thread. Only work that
// cannot block may run on it. Never destroyed.
[[nodiscard]] asio::io_context& connection_context();

template <class T>
T Runtime::block_on(Task<T> task) {
  std::promise<std::conditional_t<std::is_void_v<T>, char, T>> p;
  auto f = p.get_future();
  asio::co_spawn(asio::make_strand(*ctx_), std::move(task), [&p](std::exception_ptr e, auto... v) {
    if (e) {
      p.set_exception(e);
    } else if constexpr (std::is_void_v<T>) {
      p.set_value('x');
    } else {
      p.set_value(std::move(v)...);
    }
  });
  if constexpr (std::is_void_v<T>) {
    f.get();
  } else {
    return f.get();
  }
}

}  // namespace morva_runner::runtime
