// An asynchronous reader-writer lock, fair: waiters are served in arrival
// order, so a stream of readers cannot starve a writer.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "morva_runner/runtime/wait_list.hpp"

namespace morva_runner::runtime {

class RwLock {
  struct State;

 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& o) noexcept : s_(std::move(o.s_)) {}
    ReadGuard& operator=(ReadGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~ReadGuard() { unlock(); }
    void unlock();

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& o) noexcept : s_(std::move(o.s_)) {}
    WriteGuard& operator=(WriteGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~WriteGuard() { unlock(); }
    void unlock();

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  [[nodiscard]] Task<ReadGuard> read();
  [[nodiscard]] Task<WriteGuard> write();
  [[nodiscard]] std::optional<ReadGuard> try_read();
  [[nodiscard]] std::optional<WriteGuard> try_write();
  // How many tasks wait for the lock now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct State {
    std::mutex mutex;
    int readers = 0;
    bool writer = false;
    detail::WaitList waiters;  // kind 0: read, 1: write
    // Grants the lock to waiters at the head of the queue; returns them.
    std::list<detail::WaiterPtr> grant();
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace morva_runner::runtime
