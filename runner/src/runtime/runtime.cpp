#include "morva_runner/runtime/runtime.hpp"

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <deque>

#include "morva_runner/util/log.hpp"

namespace morva_runner::runtime {

namespace detail {
void report_task_exception(std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;
    log::error("morva_runner::runtime", "task failed: {}", err.what());
  } catch (const std::exception& err) {
    log::error("morva_runner::runtime", "task failed: {}", err.what());
  } catch (...) {
    log::error("morva_runner::runtime", "task failed with an unknown exception");
  }
}
}  // namespace detail

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(*ctx_)) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([ctx = ctx_.get()] {
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          // A handler must never throw; keep the worker alive if one does.
          log::error("morva_runner::runtime", "worker: {}", e.what());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  guard_.reset();
  ctx_->stop();
  const auto self = std::this_thread::get_id();
  bool from_worker = false;
  for (auto& t : threads_) {
    if (t.get_id() == self) {
      from_worker = true;
      t.detach();
    } else {
      t.join();
    }
  }
  if (from_worker) {
    // This thread returns into the context's loop after us, so the context
    // stays, for the life of the process.
    static std::mutex abandoned_mutex;
    static auto* abandoned = new std::vector<std::unique_ptr<asio::io_context>>;
    std::lock_guard l(abandoned_mutex);
    abandoned->push_back(std::move(ctx_));
  }
}

JoinHandle Runtime::spawn(Task<void> task) {
  auto state = std::make_shared<detail::TaskState>(asio::make_strand(*ctx_));
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   detail::report_task_exception(e);
                   std::unique_lock l(state->mutex);
                   state->finished = true;
                   auto ws = state->joiners.take_all();
                   l.unlock();
                   for (auto& w : ws) detail::complete(w, {});
                 }));
  return JoinHandle(state);
}

void JoinHandle::abort() const {
  if (!s_) return;
  // The signal belongs to the task's strand; emit it there.
  asio::post(s_->strand, [s = s_] {
    {
      std::lock_guard l(s->mutex);
      if (s->finished) return;
    }
    s->signal.emit(asio::cancellation_type::all);
  });
}

Task<void> JoinHandle::join() const {
  if (!s_) co_return;
  auto s = s_;
  co_await detail::wait_on(s->mutex, s->joiners, 0, s, [&] { return s->finished; });
}

bool JoinHandle::is_finished() const {
  if (!s_) return true;
  std::lock_guard l(s_->mutex);
  return s_->finished;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

// Threads are added when every thread is busy, and leave after a while idle.
// A thread that has just finished a job watches the queue for a moment
// before it sleeps: requests come in runs, and waking a sleeping thread
// costs more than the job itself for a small file.
class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock l(mutex_);
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    const auto waiting = jobs_.size();
    // Spinning and idle threads not yet woken may already be promised to
    // earlier jobs.
    if (waiting <= static_cast<std::size_t>(spinning_ + idle_)) {
      if (waiting > static_cast<std::size_t>(spinning_)) cv_.notify_one();
      return;
    }
    ++threads_;
    l.unlock();
    std::thread([this] { work(); }).detach();
  }

 private:
  static constexpr auto kSpin = std::chrono::microseconds(50);

  void work() {
    std::unique_lock l(mutex_);
    for (;;) {
      if (jobs_.empty()) {
        ++spinning_;
        l.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        while (queued_.load(std::memory_order_acquire) == 0 &&
               std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        l.lock();
        --spinning_;
      }
      while (jobs_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(l, std::chrono::seconds(10), [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_release);
      l.unlock();
      try {
        job();
      } catch (...) {
        detail::report_task_exception(std::current_exception());
      }
      job = nullptr;
      l.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::atomic<std::size_t> queued_{0};
  int spinning_ = 0;
  int idle_ = 0;
  int threads_ = 0;
};

BlockingPool& blocking_pool() {
  // Never destroyed: detached pool threads may outlive static destruction.
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

}  // namespace

void submit_blocking(std::move_only_function<void()> job) {
  blocking_pool().submit(std::move(job));
}

}  // namespace morva_runner::runtime
