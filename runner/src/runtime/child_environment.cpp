/*
 * Takes a snapshot of the process environment once and hands it out to child spawners, falling
 * back to the live environ until a snapshot exists.
 */
#include "morva_runner/runtime/child_environment.hpp"

#include <atomic>
#include <string>
#include <vector>

extern char** environ;

namespace morva_runner::runtime {
namespace {

struct KeptEnvironment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

// Never freed: a child may be spawning from it on another thread.
std::atomic<const KeptEnvironment*> kept{nullptr};

}  // namespace

void keep_child_environment() {
  auto* k = new KeptEnvironment;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) k->entries.emplace_back(*e);
  for (auto& e : k->entries) k->pointers.push_back(e.data());
  k->pointers.push_back(nullptr);
  // The release store pairs with the acquire load below, so a reader that sees the pointer also
  // sees the complete entries. A later call replaces which snapshot is handed out.
  kept.store(k, std::memory_order_release);
}

char* const* child_environment() noexcept {
  if (const auto* k = kept.load(std::memory_order_acquire)) return k->pointers.data();
  return environ;
}

}  // namespace morva_runner::runtime
