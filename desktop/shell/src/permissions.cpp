#include <fnmatch.h>

#include <morva_shell/permissions.hpp>

namespace morva_shell {

bool PermissionAuthority::allows(std::string_view key, std::string_view window_label,
                                 bool local_origin) const {
  auto it = grants_.find(key);
  if (it == grants_.end()) return false;
  const std::string label(window_label);
  for (const auto& grant : it->second) {
    if (grant.local_only && !local_origin) continue;
    for (const auto& pattern : grant.window_patterns)
      if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace morva_shell
