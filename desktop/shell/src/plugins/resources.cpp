/*
 * Keeps each application's page resources in a mutex-guarded map of shared pointers under
 * increasing ids, with the table created on demand in the app's managed state. The
 * plugin:resources|close command drops the table's reference to one entry; holders of other shared
 * pointers keep the object alive.
 */
#include "resources.hpp"

#include <fmt/format.h>

#include "app_core.hpp"
#include "args.hpp"
#include "plugin_table.hpp"

namespace morva_shell::plugins {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  // Ids start at 1 and only increase, so a closed id is never handed out again.
  ResourceId rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(ResourceId rid) {
  // Because gone is declared before the lock_guard, the lock is released first, so a destructor
  // that calls back into the table does not block on mutex_.
  std::shared_ptr<Resource> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = items_.find(rid);
  if (it == items_.end()) return false;
  gone = std::move(it->second);
  items_.erase(it);
  return true;
}

// The second state lookup returns whichever table the registry kept.
ResourceTable& resources(const AppHandle& app) {
  // Two first callers may race to register; the registry keeps the first.
  if (auto table = app.state<ResourceTable>()) return *table;
  app.manage(std::make_shared<ResourceTable>());
  return *app.state<ResourceTable>();
}

namespace {

void close(const AppHandle& app, Invoke& call) {
  auto rid = required_arg<ResourceId>(call, "rid");
  if (!rid) return call.responder.reject(rid.error());
  // An unknown or already-closed id is rejected, for example "resource id 7 not found".
  if (!resources(app).close(*rid))
    return call.responder.reject(fmt::format("resource id {} not found", *rid));
  call.responder.resolve(nullptr);
}

constexpr PluginCommand table[] = {{"plugin:resources|close", &close}};

}  // namespace

std::span<const PluginCommand> resources_commands() {
  return table;
}

}  // namespace morva_shell::plugins
