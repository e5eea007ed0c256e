// An asynchronous mutex: waiting for it suspends the task, not the thread.
// Waiters are served first come, first served; a cancelled wait leaves the
// lock untouched.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "morva_runner/runtime/wait_list.hpp"

namespace morva_runner::runtime {

class Mutex;

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { unlock(); }
  void unlock();
  [[nodiscard]] bool owns_lock() const noexcept { return m_ != nullptr; }

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* m) : m_(m) {}
  Mutex* m_ = nullptr;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  [[nodiscard]] Task<MutexGuard> lock();
  [[nodiscard]] std::optional<MutexGuard> try_lock();
  // How many tasks wait for the lock now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  friend class MutexGuard;
  void release();

  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// A value guarded by an asynchronous mutex.
template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... a) : value_(std::forward<A>(a)...) {}
  class Guard {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    friend class Locked;
    Guard(MutexGuard g, T* v) : g_(std::move(g)), v_(v) {}
    MutexGuard g_;
    T* v_;
  };
  [[nodiscard]] Task<Guard> lock() { co_return Guard(co_await m_.lock(), &value_); }

 private:
  Mutex m_;
  T value_;
};

}  // namespace morva_runner::runtime
