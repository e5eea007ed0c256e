// The compiled permission set for "plugin:" commands: each command key maps
// to grants naming the windows (glob patterns) allowed to call it. Only local
// content (pages served from the app scheme) matches a grant.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace morva_shell {

struct CommandGrant {
  std::vector<std::string> window_patterns;
  bool local_only = true;
};

class PermissionAuthority {
 public:
  PermissionAuthority() = default;
  explicit PermissionAuthority(std::map<std::string, std::vector<CommandGrant>, std::less<>> grants)
      : grants_(std::move(grants)) {}

  // `key` is "plugin:<component>|<command>".
  [[nodiscard]] bool allows(std::string_view key, std::string_view window_label,
                            bool local_origin) const;

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants_;
};

}  // namespace morva_shell
