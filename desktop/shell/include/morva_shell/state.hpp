// State objects registered by type, one per type, looked up from any thread.
// Objects live until the registry goes away (the end of the process).
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace morva_shell {

class StateRegistry {
 public:
  // False (and nothing changes) when an object of this type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The registered object of type T, or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace morva_shell
