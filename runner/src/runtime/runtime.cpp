#include "morva_runner/runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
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

// A few threads take the jobs while they are short, so that a run of small
// file operations does not start (and wake) a thread each; a job that has
// waited for longer than kStall gets a thread of its own, so a job may block
// for as long as it likes without holding up the ones behind it.
class BlockingPool {
 public:
  void submit(std::move_only_function<void()> job) {
    std::unique_lock l(mutex_);
    jobs_.push_back({std::move(job), std::chrono::steady_clock::now()});
    const auto waiting = jobs_.size();
    // Idle threads not yet woken may already be promised to earlier jobs.
    if (waiting <= static_cast<std::size_t>(idle_)) {
      cv_.notify_one();
      return;
    }
    if (threads_ < core_) {
      add_thread();
      return;
    }
    if (!monitor_started_) {
      monitor_started_ = true;
      std::thread([this] { monitor(); }).detach();
    }
    monitor_cv_.notify_one();
  }

 private:
  struct Job {
    std::move_only_function<void()> run;
    std::chrono::steady_clock::time_point queued;
  };
  static constexpr auto kStall = std::chrono::milliseconds(2);
  static constexpr int kMaxAddedAtOnce = 64;

  // With the mutex held.
  void add_thread() {
    ++threads_;
    ++starting_;
    std::thread([this] { work(); }).detach();
  }

  [[nodiscard]] bool jobs_without_thread() const {
    return jobs_.size() > static_cast<std::size_t>(idle_);
  }

  // Adds a thread for every job that has waited too long.
  void monitor() {
    std::unique_lock l(mutex_);
    for (;;) {
      if (!jobs_without_thread()) {
        monitor_cv_.wait(l);
        continue;
      }
      monitor_cv_.wait_for(l, kStall / 2);
      const auto stale = std::chrono::steady_clock::now() - kStall;
      int late = 0;
      for (const auto& job : jobs_) {
        if (job.queued > stale || late == kMaxAddedAtOnce) break;
        ++late;
      }
      late -= idle_ + starting_;
      for (int i = 0; i < late; ++i) add_thread();
    }
  }

  void work() {
    std::unique_lock l(mutex_);
    --starting_;
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(l, std::chrono::seconds(10), [&] { return !jobs_.empty(); });
        --idle_;
        if (!woke) {
          --threads_;
          return;
        }
      }
      auto job = std::move(jobs_.front().run);
      jobs_.pop_front();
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
  std::condition_variable monitor_cv_;
  std::deque<Job> jobs_;
  const int core_ = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  int idle_ = 0;
  int starting_ = 0;  // added, not yet at the queue
  int threads_ = 0;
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
  blocking_pool().submit(std::move(job));
}

}  // namespace morva_runner::runtime
