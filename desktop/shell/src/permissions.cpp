/*
 * Resolves command permissions. Each component's manifest holds a default set and named
 * permissions. expand_grants follows entries such as "core:path:default" recursively and maps each
 * allowed command's key "plugin:<component>|<command>" to a grant. PermissionAuthority then picks
 * a command's grants whose execution context matches the caller's origin and whose window or
 * webview patterns match the caller's labels. Commands outside the plugin: namespace are not
 * checked at all.
 */
#include <fmt/format.h>
#include <fnmatch.h>

#include <morva_shell/permissions.hpp>
#include <morva_shell/scheme.hpp>

namespace morva_shell {

namespace {

// Example: the prefix "allow-" with "set_title" gives "allow-set-title".
std::string identifier_of(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

// Uses fnmatch with no flags, so '*' also matches '/'. An empty pattern list never matches.
bool glob_matches(const std::vector<std::string>& patterns, std::string_view text) {
  const std::string subject(text);
  for (const auto& pattern : patterns)
    if (fnmatch(pattern.c_str(), subject.c_str(), 0) == 0) return true;
  return false;
}

struct Expansion {
  const Manifests& manifests;
  const CommandGrant& grant;
  Grants out;
  int depth = 0;

  // `name` is qualified ("core:path:default") or local to `component`.
  std::expected<void, std::string> add(std::string_view component, std::string_view name) {
    std::string owner(component);
    std::string id(name);
    // Splits at the last colon, so "core:path:default" gives the owner "core:path" and the id
    // "default". A name with no colon keeps the enclosing component.
    if (auto colon = name.rfind(':'); colon != std::string_view::npos) {
      owner = std::string(name.substr(0, colon));
      id = std::string(name.substr(colon + 1));
    }
    auto manifest = manifests.find(owner);
    if (manifest == manifests.end())
      return std::unexpected(fmt::format("no permission manifest for \"{}\"", owner));
    if (id == manifest->second.default_set.identifier) {
      // depth counts nested default sets. Going past 16 levels is treated as a set that includes
      // itself, which stops endless recursion.
      if (++depth > 16) return std::unexpected(fmt::format("\"{}\" includes itself", name));
      for (const auto& member : manifest->second.default_set.permissions)
        if (auto done = add(owner, member); !done) return done;
      --depth;
      return {};
    }
    auto permission = manifest->second.permissions.find(id);
    if (permission == manifest->second.permissions.end())
      return std::unexpected(fmt::format("no permission \"{}\" in \"{}\"", id, owner));
    // Only the permission's allow commands become keys. A key that already holds a grant is left
    // as it is, so repeats across sets add nothing.
    for (const auto& command : permission->second.allow) {
      auto& grants = out[command_key(owner, command)];
      if (grants.empty()) grants.push_back(grant);
    }
    return {};
  }
};

}  // namespace

// Each command gets an allow- and a deny- permission. emplace keeps the first entry when two
// commands map to the same identifier.
PermissionManifest manifest_from_commands(std::span<const std::string_view> commands,
                                          std::span<const std::string_view> defaults) {
  PermissionManifest manifest;
  manifest.default_set.identifier = "default";
  manifest.default_set.permissions.assign(defaults.begin(), defaults.end());
  for (auto command : commands) {
    const std::string name(command);
    auto allow = identifier_of("allow-", command);
    auto deny = identifier_of("deny-", command);
    manifest.permissions.emplace(allow, Permission{allow, {name}, {}});
    manifest.permissions.emplace(deny, Permission{deny, {}, {name}});
  }
  return manifest;
}

std::string command_key(std::string_view component, std::string_view command) {
  // "core:window" becomes "plugin:window|<command>", while any other component is kept whole.
  if (component.starts_with("core:")) component.remove_prefix(5);
  return fmt::format("plugin:{}|{}", component, command);
}

std::expected<Grants, std::string> expand_grants(const Manifests& manifests,
                                                 std::span<const std::string_view> entries,
                                                 const CommandGrant& grant) {
  Expansion expansion{manifests, grant, {}};
  for (auto entry : entries) {
    // Top-level entries must name their component. Only nested default-set members may be local
    // names.
    if (entry.find(':') == std::string_view::npos)
      return std::unexpected(fmt::format("\"{}\" names no component", entry));
    if (auto done = expansion.add({}, entry); !done) return std::unexpected(done.error());
  }
  return std::move(expansion.out);
}

std::vector<const CommandGrant*> PermissionAuthority::resolve(std::string_view command,
                                                              const Caller& caller) const {
  std::vector<const CommandGrant*> found;
  auto it = grants_.find(command);
  if (it == grants_.end()) return found;
  // A caller whose origin equals the app origin is local. Local grants serve only local callers,
  // and all other grants serve only the rest.
  const bool local = caller.origin == app_origin;
  for (const auto& grant : it->second) {
    if ((grant.context == ExecutionContext::local) != local) continue;
    if (glob_matches(grant.window_patterns, caller.window_label) ||
        glob_matches(grant.webview_patterns, caller.webview_label))
      found.push_back(&grant);
  }
  return found;
}

bool PermissionAuthority::allows(std::string_view command, const Caller& caller) const {
  // Non-plugin commands pass here. Plugin commands need at least one matching grant, so a command
  // with no grants is refused.
  if (!command.starts_with("plugin:")) return true;
  return !resolve(command, caller).empty();
}

}  // namespace morva_shell
