#include "morva_runner/runtime/mutex.hpp"

namespace morva_runner::runtime {

void MutexGuard::unlock() {
  if (auto* m = std::exchange(m_, nullptr)) m->release();
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard l(s_->mutex);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return MutexGuard(this);
}

std::size_t Mutex::waiting() const {
  std::lock_guard l(s_->mutex);
  return s_->waiters.size();
}

Task<MutexGuard> Mutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  auto s = s_;
  // Either taken at once, or handed over by release() while we wait.
  co_await detail::wait_on(s->mutex, s->waiters, 0, s, [&] {
    if (s->locked) return false;
    s->locked = true;
    return true;
  });
  co_return MutexGuard(this);
}

void Mutex::release() {
  std::unique_lock l(s_->mutex);
  if (s_->waiters.empty()) {
    s_->locked = false;
    return;
  }
  // Hand the lock straight to the next waiter, so nobody can barge in.
  auto next = s_->waiters.take_front();
  l.unlock();
  detail::complete(next, {});
}

}  // namespace morva_runner::runtime
