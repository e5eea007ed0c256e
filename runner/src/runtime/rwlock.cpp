#include "morva_runner/runtime/rwlock.hpp"

namespace morva_runner::runtime {

namespace {
constexpr int kRead = 0;
constexpr int kWrite = 1;
}  // namespace

std::list<detail::WaiterPtr> RwLock::State::grant() {
  std::list<detail::WaiterPtr> granted;
  while (!waiters.empty() && !writer) {
    if (waiters.front()->kind == kWrite) {
      if (readers > 0) break;
      writer = true;
    } else {
      ++readers;
    }
    granted.push_back(waiters.take_front());
  }
  return granted;
}

void RwLock::ReadGuard::unlock() {
  if (!s_) return;
  auto s = std::move(s_);
  std::unique_lock l(s->mutex);
  --s->readers;
  auto granted = s->grant();
  l.unlock();
  for (auto& w : granted) detail::complete(w, {});
}

void RwLock::WriteGuard::unlock() {
  if (!s_) return;
  auto s = std::move(s_);
  std::unique_lock l(s->mutex);
  s->writer = false;
  auto granted = s->grant();
  l.unlock();
  for (auto& w : granted) detail::complete(w, {});
}

std::size_t RwLock::waiting() const {
  std::lock_guard l(s_->mutex);
  return s_->waiters.size();
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard l(s_->mutex);
  if (s_->writer || !s_->waiters.empty()) return std::nullopt;
  ++s_->readers;
  return ReadGuard(s_);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard l(s_->mutex);
  if (s_->writer || s_->readers > 0 || !s_->waiters.empty()) return std::nullopt;
  s_->writer = true;
  return WriteGuard(s_);
}

Task<RwLock::ReadGuard> RwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  auto s = s_;
  co_await detail::wait_on(s->mutex, s->waiters, kRead, s, [&] {
    if (s->writer || !s->waiters.empty()) return false;
    ++s->readers;
    return true;
  });
  co_return ReadGuard(s);
}

Task<RwLock::WriteGuard> RwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  auto s = s_;
  co_await detail::wait_on(s->mutex, s->waiters, kWrite, s, [&] {
    if (s->writer || s->readers > 0 || !s->waiters.empty()) return false;
    s->writer = true;
    return true;
  });
  co_return WriteGuard(s);
}

}  // namespace morva_runner::runtime
