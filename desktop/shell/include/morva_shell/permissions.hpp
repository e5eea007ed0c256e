// The compiled permission set for "plugin:" commands. Manifests name each
// component's permissions (what each allows or denies) and its default set;
// grants map a command key ("plugin:<component>|<command>") to the windows
// (glob patterns) and the execution context allowed to call it. Commands of
// the application itself (no "plugin:" prefix) need no grant.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva_shell {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // local identifiers or "<component>:<identifier>"
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission, std::less<>> permissions;
};

using Manifests = std::map<std::string, PermissionManifest, std::less<>>;

// Local: only pages served from the app scheme.
enum class ExecutionContext { local, remote };

struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
};

using Grants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// A manifest whose every command X has exactly the permissions "allow-X" and
// "deny-X" ("_" written as "-"), with the given default set.
[[nodiscard]] PermissionManifest manifest_from_commands(std::span<const std::string_view> commands,
                                                        std::span<const std::string_view> defaults);

// The grants of `entries` ("<component>:<permission or set>"): a set stands
// for its members, recursively; a permission for the commands it allows.
// Each command becomes one grant `grant` under its key.
[[nodiscard]] std::expected<Grants, std::string> expand_grants(
    const Manifests& manifests, std::span<const std::string_view> entries,
    const CommandGrant& grant);

// "plugin:" + component without "core:" + "|" + command.
[[nodiscard]] std::string command_key(std::string_view component, std::string_view command);

struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view origin;  // the calling page's origin, e.g. "morva://localhost"
};

class PermissionAuthority {
 public:
  PermissionAuthority() = default;
  PermissionAuthority(Manifests manifests, Grants grants)
      : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

  // The grants that let `caller` run `command`; empty when it is refused.
  // Commands without the "plugin:" prefix are not asked about (see allows).
  [[nodiscard]] std::vector<const CommandGrant*> resolve(std::string_view command,
                                                         const Caller& caller) const;
  // True for the application's own commands and for granted "plugin:" calls.
  [[nodiscard]] bool allows(std::string_view command, const Caller& caller) const;

  [[nodiscard]] const Manifests& manifests() const { return manifests_; }
  [[nodiscard]] const Grants& grants() const { return grants_; }

 private:
  Manifests manifests_;
  Grants grants_;
};

}  // namespace morva_shell
