// Paths for the page: base directories by the XDG rules (glib reads the
// XDG variables and user-dirs.dirs), and lexical path operations.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "plugins/args.hpp"
#include "plugins/plugin_table.hpp"

namespace morva_shell::plugins {

namespace {

namespace fs = std::filesystem;
using Result = std::expected<Json, std::string>;
using Texts = std::vector<std::string>;
constexpr auto words = Wording::call_key;

std::optional<std::string> special(GUserDirectory which) {
  const char* dir = g_get_user_special_dir(which);
  if (!dir) return std::nullopt;
  return std::string(dir);
}

std::string under(const char* base, std::string_view rest) {
  return (fs::path(base) / rest).string();
}

// Maps a directory name to its base path, or nullopt for an unknown name. "data" and "localData"
// share one folder, and the "app" names append the application's identifier: with identifier
// "com.ex.app", "appLog" becomes <data dir>/com.ex.app/logs.
std::optional<std::string> base_directory(const AppCore& core, std::string_view name) {
  const std::string& id = core.context.identifier;
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "cache") return std::string(g_get_user_cache_dir());
  if (name == "config") return std::string(g_get_user_config_dir());
  if (name == "data" || name == "localData") return std::string(g_get_user_data_dir());
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  // "resource" is the executable's folder and is only available when the executable path is known;
  // otherwise the name falls through to nullopt.
  if (name == "resource" && !core.executable.empty())
    return fs::path(core.executable).parent_path().string();
  if (name == "temp") return std::string(g_get_tmp_dir());
  if (name == "appConfig") return under(g_get_user_config_dir(), id);
  if (name == "appData" || name == "appLocalData") return under(g_get_user_data_dir(), id);
  if (name == "appCache") return under(g_get_user_cache_dir(), id);
  if (name == "appLog") return under(g_get_user_data_dir(), id + "/logs");
  // "executable" is always ~/.local/bin under the home folder and does not come from an XDG
  // variable.
  if (name == "executable") return under(g_get_home_dir(), ".local/bin");
  if (name == "font") return under(g_get_user_data_dir(), "fonts");
  if (name == "home") return std::string(g_get_home_dir());
  // When XDG_RUNTIME_DIR is unset or relative, this branch falls through to nullopt.
  if (name == "runtime") {
    // glib falls back to the cache folder; XDG gives no fallback.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && fs::path(runtime).is_absolute()) return std::string(runtime);
  }
  return std::nullopt;
}

// "." for an empty result, as a path that names the current folder.
std::string normal(const fs::path& p) {
  // An empty input stays empty after normalizing; for example, join of only empty parts reaches
  // here as "".
  auto out = p.lexically_normal().string();
  return out.empty() ? "." : out;
}

// Falls back to "/" when the working folder cannot be read (for example, after it was deleted), so
// resolve still yields an absolute path.
std::string current_dir() {
  std::error_code ec;
  auto here = fs::current_path(ec);
  return ec ? "/" : here.string();
}

// Without trailing separators, except for the root itself.
fs::path trimmed(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "a/b//" becomes "a/b", and "//" becomes "/".
  return fs::path(p);
}

// An empty or missing "path" returns the base unnormalized. Otherwise the two are joined and
// normalized, and an absolute "path" replaces the base through operator/. Example: base
// "/home/u/.config" with "../x" gives "/home/u/x".
Result resolve_directory(const AppHandle& app, const Invoke& call) {
  auto name = required_arg<std::string>(call, "directory", words);
  if (!name) return std::unexpected(name.error());
  auto rest = optional_arg<std::string>(call, "path", words);
  if (!rest) return std::unexpected(rest.error());
  auto base = base_directory(*app.core(), *name);
  if (!base) return std::unexpected(fmt::format("unknown path: no {} directory", *name));
  if (!*rest || (*rest)->empty()) return Json(*base);
  return Json(normal(fs::path(*base) / **rest));
}

Result resolve(const Invoke& call) {
  auto paths = required_arg<Texts>(call, "paths", words);
  if (!paths) return std::unexpected(paths.error());
  fs::path out;
  // Walks right to left, prepending each part and stopping at the first absolute result. For
  // ["/a", "b", "/c", "d"] this gives "/c/d", and "/a" and "b" are ignored.
  for (auto it = paths->rbegin(); it != paths->rend(); ++it) {
    if (it->empty()) continue;
    out = out.empty() ? fs::path(*it) : fs::path(*it) / out;
    if (out.is_absolute()) break;
  }
  // A path that is still relative is anchored at the working folder. Trimming then drops the
  // trailing "/" that lexically_normal keeps, as in "/a/b/".
  if (!out.is_absolute()) out = fs::path(current_dir()) / out;
  return Json(trimmed(normal(out)).string());
}

// Skips empty parts and joins the rest with '/' before normalizing: ["a", "", "../b"] becomes
// "a/../b", then "b".
Result join(const Invoke& call) {
  auto paths = required_arg<Texts>(call, "paths", words);
  if (!paths) return std::unexpected(paths.error());
  std::string joined;
  for (const auto& p : *paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return Json(normal(joined));
}

Result dirname(const Invoke& call) {
  auto path = required_arg<std::string>(call, "path", words);
  if (!path) return std::unexpected(path.error());
  // Trailing separators are removed first, so "/a/b/" yields "/a". A bare name such as "file" has
  // no parent and yields ".".
  auto p = trimmed(*path);
  if (p == "/") return Json("/");
  auto parent = p.parent_path().string();
  return Json(parent.empty() ? "." : parent);
}

Result extname(const Invoke& call) {
  auto path = required_arg<std::string>(call, "path", words);
  if (!path) return std::unexpected(path.error());
  // Returns the extension without its dot: "x.tar.gz" gives "gz", "a.txt/" gives "txt", and
  // ".bashrc" gives "", because std::filesystem treats a leading dot as part of the stem.
  auto ext = trimmed(*path).extension().string();
  return Json(ext.empty() ? "" : ext.substr(1));
}

// "ext" may be given with or without its dot. It is removed only when the name is longer than the
// suffix, so "/a/b.txt" with "txt" gives "b", while ".txt" stays ".txt".
Result basename(const Invoke& call) {
  auto path = required_arg<std::string>(call, "path", words);
  if (!path) return std::unexpected(path.error());
  auto ext = optional_arg<std::string>(call, "ext", words);
  if (!ext) return std::unexpected(ext.error());
  auto p = trimmed(*path);
  std::string name = p == "/" ? "" : p.filename().string();
  if (*ext && !(*ext)->empty()) {
    std::string suffix = (*ext)->starts_with('.') ? **ext : "." + **ext;
    if (name.size() > suffix.size() && name.ends_with(suffix))
      name.resize(name.size() - suffix.size());
  }
  return Json(name);
}

// Adapts a body that needs only the call to the table's signature, ignoring the app.
template <Result (*Body)(const Invoke&)>
void run(const AppHandle&, Invoke& call) {
  answer(call, Body(call));
}

// resolve_directory needs the app for its base folders, so it uses its own lambda instead of run.
constexpr PluginCommand table[] = {
    {"plugin:path|resolve_directory",
     [](const AppHandle& app, Invoke& call) { answer(call, resolve_directory(app, call)); }},
    {"plugin:path|resolve", run<resolve>},
    {"plugin:path|normalize", run<[](const Invoke& call) -> Result {
       auto path = required_arg<std::string>(call, "path", words);
       if (!path) return std::unexpected(path.error());
       return Json(normal(*path));
     }>},
    {"plugin:path|join", run<join>},
    {"plugin:path|dirname", run<dirname>},
    {"plugin:path|extname", run<extname>},
    {"plugin:path|basename", run<basename>},
    {"plugin:path|is_absolute", run<[](const Invoke& call) -> Result {
       auto path = required_arg<std::string>(call, "path", words);
       if (!path) return std::unexpected(path.error());
       // This check is purely lexical: "/x" is absolute, while "~/x" is not.
       return Json(fs::path(*path).is_absolute());
     }>},
};

}  // namespace

std::span<const PluginCommand> path_commands() {
  return table;
}

}  // namespace morva_shell::plugins
