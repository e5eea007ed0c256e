// Building block of the asynchronous locks and channels: a list of suspended
// coroutines, each resumed on its own executor, each cancellable (a waiter
// that is cancelled completes with operation_aborted and is never resumed as
// if notified). Tasks run on strands (Runtime::spawn), which keeps the
// cancellation of a waiter on the same strand as its completion.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <memory>
#include <mutex>

#include "morva_runner/runtime/task.hpp"

namespace morva_runner::runtime::detail {

struct Waiter {
  template <class Handler>
  Waiter(int k, Handler&& h)
      : kind(k),
        // Tracked, so that a loop run only for this wait (io_context::run
        // on a private context) keeps running until the wait completes.
        executor(asio::prefer(asio::get_associated_executor(h),
                              asio::execution::outstanding_work.tracked)),
        slot(asio::get_associated_cancellation_slot(h)),
        // Constructed in place: move-assigning an any_completion_handler
        // recurses without end in this Asio version.
        handler(std::forward<Handler>(h)) {}

  int kind = 0;       // what the waiter wants (read or write, say)
  bool done = false;  // guarded by the owning primitive's mutex
  asio::any_io_executor executor;
  asio::cancellation_slot slot;
  asio::any_completion_handler<void(boost::system::error_code)> handler;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Resumes the waiter on its executor. Call without the primitive's mutex.
inline void complete(const WaiterPtr& w, boost::system::error_code ec) {
  asio::post(w->executor, [w, ec]() mutable {
    if (w->slot.is_connected()) w->slot.clear();
    auto h = std::move(w->handler);
    std::move(h)(ec);
  });
}

// All members are used with the owning primitive's mutex held.
class WaitList {
 public:
  [[nodiscard]] bool empty() const noexcept { return list_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return list_.size(); }
  [[nodiscard]] const WaiterPtr& front() const { return list_.front(); }
  void push(WaiterPtr w) { list_.push_back(std::move(w)); }
  // Takes the first waiter out and marks it done; complete() it after unlocking.
  WaiterPtr take_front() {
    auto w = std::move(list_.front());
    list_.pop_front();
    w->done = true;
    return w;
  }
  std::list<WaiterPtr> take_all() {
    for (auto& w : list_) w->done = true;
    return std::exchange(list_, {});
  }
  void remove(const WaiterPtr& w) { list_.remove(w); }

 private:
  std::list<WaiterPtr> list_;
};

// Suspends until woken through `list`. `ready()` runs under `mutex` first;
// when it returns true the wait ends at once. `keep` holds the primitive's
// state alive for as long as a cancellation handler may touch it. Throws
// system_error(operation_aborted) when the awaiting task is cancelled.
template <class Ready>
Task<void> wait_on(std::mutex& mutex, WaitList& list, int kind, std::shared_ptr<void> keep,
                   Ready ready) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&](auto handler) {
        auto w = std::make_shared<Waiter>(kind, std::move(handler));
        std::unique_lock lock(mutex);
        if (ready()) {
          w->done = true;
          lock.unlock();
          complete(w, {});
          return;
        }
        list.push(w);
        if (w->slot.is_connected()) {
          w->slot.assign(
              [&mutex, &list, keep, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type) {
                auto self = weak.lock();
                if (!self) return;
                std::unique_lock l(mutex);
                if (self->done) return;
                self->done = true;
                list.remove(self);
                l.unlock();
                complete(self, asio::error::operation_aborted);
              });
        }
      },
      asio::use_awaitable);
}

}  // namespace morva_runner::runtime::detail
