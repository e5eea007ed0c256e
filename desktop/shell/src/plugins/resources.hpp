// The page's resources (images, menus and their items, status-bar icons),
// each under a numeric id of its application's table until the page closes it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "args.hpp"

namespace morva_shell {
class AppHandle;
}

namespace morva_shell::plugins {

using ResourceId = std::uint32_t;

struct Resource {
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  ResourceId add(std::shared_ptr<Resource> resource);
  // The resource under `rid` when it is a T, else null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get(ResourceId rid) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // False when no resource has this id.
  bool close(ResourceId rid);
  template <class F>
  void for_each(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [rid, r] : items_) f(rid, r);
  }

 private:
  mutable std::mutex mutex_;
  ResourceId next_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> items_;
};

// The application's table, made on first use.
[[nodiscard]] ResourceTable& resources(const AppHandle& app);

// The resource of type T under the call's argument "rid".
template <class T>
[[nodiscard]] std::expected<std::shared_ptr<T>, std::string> resource_arg(const AppHandle& app,
                                                                          const Invoke& call,
                                                                          std::string_view what) {
  auto rid = required_arg<ResourceId>(call, "rid");
  if (!rid) return std::unexpected(rid.error());
  auto found = resources(app).get<T>(*rid);
  if (!found) return std::unexpected(fmt::format("{} resource {} not found", what, *rid));
  return found;
}

}  // namespace morva_shell::plugins
