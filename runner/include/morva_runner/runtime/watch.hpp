// A watch channel: one sender publishes a value, any number of receivers see
// the latest one and can wait for the next change. When the sender is gone,
// waiting receivers wake up and learn that it is closed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "morva_runner/runtime/wait_list.hpp"

namespace morva_runner::runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;

  void wake_all() {
    std::list<WaiterPtr> ws;
    {
      std::lock_guard l(mutex);
      ws = waiters.take_all();
    }
    for (auto& w : ws) complete(w, {});
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  // A copy of the current value; marks it seen.
  [[nodiscard]] T borrow_and_update() {
    std::lock_guard l(s_->mutex);
    seen_ = s_->version;
    return s_->value;
  }
  // A copy of the current value, leaving the seen mark alone.
  [[nodiscard]] T borrow() const {
    std::lock_guard l(s_->mutex);
    return s_->value;
  }
  [[nodiscard]] bool has_changed() const {
    std::lock_guard l(s_->mutex);
    return s_->version != seen_;
  }
  // Waits until a value newer than the last one seen is published (true) or
  // the sender is gone (false). Marks the new value seen.
  [[nodiscard]] Task<bool> changed() {
    auto s = s_;
    for (;;) {
      {
        std::lock_guard l(s->mutex);
        if (s->version != seen_) {
          seen_ = s->version;
          co_return true;
        }
        if (s->closed) co_return false;
      }
      co_await detail::wait_on(s->mutex, s->waiters, 0, s,
                               [&] { return s->version != seen_ || s->closed; });
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void send(T value) {
    {
      std::lock_guard l(s_->mutex);
      s_->value = std::move(value);
      ++s_->version;
    }
    s_->wake_all();
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard l(s_->mutex);
    return s_->value;
  }
  // A receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const {
    std::lock_guard l(s_->mutex);
    return WatchReceiver<T>(s_, s_->version);
  }

 private:
  void close() {
    if (!s_) return;
    {
      std::lock_guard l(s_->mutex);
      s_->closed = true;
    }
    s_->wake_all();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace morva_runner::runtime
