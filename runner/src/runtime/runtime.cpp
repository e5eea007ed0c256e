#include "morva_runner/runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string_view>

#include "morva_runner/log/log.hpp"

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

namespace {
// Runs the loop until it is stopped; a handler must never throw, so one
// that does is logged and the thread goes on.
void run_loop(asio::io_context& ctx, std::string_view what) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      log::error("morva_runner::runtime", "{}: {}", what, e.what());
    }
  }
}
}  // namespace

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(*ctx_)) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([ctx = ctx_.get()] { run_loop(*ctx, "worker"); });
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

namespace {

// A small fixed set of threads takes the jobs, fed in batches: a batch wakes
// one idle thread, and a thread that takes a job while more wait wakes the
// next, so a burst costs a wake-up per thread, not one per job. Threads are
// added beyond that set only when the pool has made no progress for kStall
// (every thread is held by a job that blocks), so a job may block for as
// long as it likes without starving the ones behind it, while a run of short
// jobs never grows the pool.
class BlockingPool {
 public:
  void submit(std::vector<std::move_only_function<void()>> batch) {
    if (batch.empty()) return;
    std::unique_lock l(mutex_);
    for (auto& job : batch) jobs_.push_back(std::move(job));
    wake_one();
  }

  std::size_t threads() {
    std::lock_guard l(mutex_);
    return static_cast<std::size_t>(threads_);
  }

 private:
  static constexpr auto kStall = std::chrono::milliseconds(2);

  // With the mutex held: makes sure a thread is on its way to the queue.
  void wake_one() {
    if (jobs_.empty() || waking_ > 0) return;
    if (idle_ > 0) {
      ++waking_;
      cv_.notify_one();
      return;
    }
    if (threads_ < core_) {
      ++waking_;
      add_thread();
      return;
    }
    if (!monitor_started_) {
      monitor_started_ = true;
      std::thread([this] { monitor(); }).detach();
    }
    monitor_cv_.notify_one();
  }

  // With the mutex held.
  void add_thread() {
    ++threads_;
    std::thread([this] { work(); }).detach();
  }

  // Adds a thread each kStall while jobs wait and none has ended meanwhile.
  void monitor() {
    std::unique_lock l(mutex_);
    for (;;) {
      if (jobs_.empty() || idle_ > 0 || waking_ > 0) {
        monitor_cv_.wait(l);
        continue;
      }
      const auto seen = finished_;
      (void)monitor_cv_.wait_until(l, std::chrono::steady_clock::now() + kStall,
                                   [&] { return finished_ != seen; });
      if (jobs_.empty() || idle_ > 0 || waking_ > 0 || finished_ != seen) continue;
      // One at a time: a pool held up by a moment's load grows by little.
      ++waking_;
      add_thread();
    }
  }

  void work() {
    std::unique_lock l(mutex_);
    if (waking_ > 0) --waking_;
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        const auto woke = cv_.wait_for(l, std::chrono::seconds(10));
        --idle_;
        // Whichever thread woke, the promise of a thread on its way is kept.
        if (waking_ > 0) --waking_;
        if (woke == std::cv_status::timeout && jobs_.empty()) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      wake_one();
      l.unlock();
      try {
        job();
      } catch (...) {
        detail::report_task_exception(std::current_exception());
      }
      job = nullptr;
      l.lock();
      ++finished_;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable monitor_cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  const int core_ = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  int idle_ = 0;
  int waking_ = 0;  // threads woken or started, not yet at the queue
  int threads_ = 0;
  std::uint64_t finished_ = 0;  // jobs ended, for the monitor's progress check
  bool monitor_started_ = false;
};

BlockingPool& blocking_pool() {
  // Never destroyed: detached pool threads may outlive static destruction.
  static BlockingPool* pool = new BlockingPool;
  return *pool;
}

}  // namespace

asio::io_context& connection_context() {
  // Never destroyed: handlers may be posted to it until the process ends.
  static asio::io_context* context = [] {
    auto* ctx = new asio::io_context(1);
    std::thread([ctx] {
      auto guard = asio::make_work_guard(*ctx);
      run_loop(*ctx, "connection loop");
    }).detach();
    return ctx;
  }();
  return *context;
}

void submit_blocking(std::move_only_function<void()> job) {
  std::vector<std::move_only_function<void()>> one;
  one.push_back(std::move(job));
  blocking_pool().submit(std::move(one));
}

void submit_blocking(std::vector<std::move_only_function<void()>> batch) {
  blocking_pool().submit(std::move(batch));
}

std::size_t blocking_pool_threads() {
  return blocking_pool().threads();
}

}  // namespace morva_runner::runtime
