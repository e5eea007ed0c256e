// Multi-producer, single-consumer channels, bounded and unbounded.
//
// - recv() gives std::nullopt once every sender is gone (or the receiver was
//   closed) and the buffer is drained; buffered items are never discarded
//   by a close.
// - A cancelled recv() or send() takes or leaves nothing: the item stays in
//   the channel or with the sender.
// - Senders are copyable; the channel closes for the receiver when the last
//   copy is destroyed. When the receiver is gone, send() reports failure.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "morva_runner/runtime/wait_list.hpp"

namespace morva_runner::runtime {

enum class TrySend { sent, full, closed };

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_closed = false;
  WaitList recv_waiters;
  WaitList send_waiters;

  static void wake(std::list<WaiterPtr> ws) {
    for (auto& w : ws) complete(w, {});
  }
  bool full() const { return capacity != 0 && items.size() >= capacity; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room in a bounded channel. False when the receiver is gone.
  [[nodiscard]] Task<bool> send(T item) {
    auto s = s_;
    for (;;) {
      {
        std::unique_lock l(s->mutex);
        if (s->receiver_closed) co_return false;
        if (!s->full()) {
          s->items.push_back(std::move(item));
          auto ws = s->recv_waiters.take_all();
          l.unlock();
          s->wake(std::move(ws));
          co_return true;
        }
      }
      co_await detail::wait_on(s->mutex, s->send_waiters, 0, s,
                               [&] { return s->receiver_closed || !s->full(); });
    }
  }

  // Never waits.
  TrySend try_send(T item) {
    std::unique_lock l(s_->mutex);
    if (s_->receiver_closed) return TrySend::closed;
    if (s_->full()) return TrySend::full;
    s_->items.push_back(std::move(item));
    auto ws = s_->recv_waiters.take_all();
    l.unlock();
    s_->wake(std::move(ws));
    return TrySend::sent;
  }

  [[nodiscard]] bool is_closed() const {
    std::lock_guard l(s_->mutex);
    return s_->receiver_closed;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  void add() {
    if (!s_) return;
    std::lock_guard l(s_->mutex);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    std::unique_lock l(s_->mutex);
    if (--s_->senders == 0) {
      auto ws = s_->recv_waiters.take_all();
      l.unlock();
      s_->wake(std::move(ws));
    }
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    close();
    if (s_) {
      std::lock_guard l(s_->mutex);
      s_->items.clear();
    }
  }

  // The next item; nullopt when the channel is closed and drained.
  [[nodiscard]] Task<std::optional<T>> recv() {
    auto s = s_;
    for (;;) {
      if (auto item = try_recv()) co_return item;
      {
        std::lock_guard l(s->mutex);
        if (s->items.empty() && (s->senders == 0 || s->receiver_closed)) co_return std::nullopt;
      }
      co_await detail::wait_on(s->mutex, s->recv_waiters, 0, s, [&] {
        return !s->items.empty() || s->senders == 0 || s->receiver_closed;
      });
    }
  }

  [[nodiscard]] std::optional<T> try_recv() {
    std::unique_lock l(s_->mutex);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->items.front()));
    s_->items.pop_front();
    std::list<detail::WaiterPtr> ws;
    if (!s_->send_waiters.empty()) ws.push_back(s_->send_waiters.take_front());
    l.unlock();
    s_->wake(std::move(ws));
    return item;
  }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    if (!s_) return;
    std::unique_lock l(s_->mutex);
    s_->receiver_closed = true;
    auto ws = s_->send_waiters.take_all();
    l.unlock();
    s_->wake(std::move(ws));
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard l(s_->mutex);
    return s_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel holding at most `capacity` items (capacity >= 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel<T>(capacity == 0 ? 1 : capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(0);
}

}  // namespace morva_runner::runtime
