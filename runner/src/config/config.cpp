#include "morva_runner/config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <vector>

#include "morva_runner/util/text.hpp"

namespace morva_runner::config {
namespace {

std::optional<std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir ||
      !*pw.pw_dir)
    return std::nullopt;
  return std::string(pw.pw_dir);
}

std::optional<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

// yaml-cpp keeps repeated keys (the first wins on lookup), but a mapping with
// a repeated key is not valid YAML: refuse it at any depth.
bool has_repeated_key(const YAML::Node& node) {
  if (node.IsSequence()) {
    for (const auto& child : node)
      if (has_repeated_key(child)) return true;
  } else if (node.IsMap()) {
    std::set<std::string> seen;
    for (const auto& kv : node) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
      if (!seen.insert(key).second) return true;
      if (has_repeated_key(kv.second)) return true;
    }
  }
  return false;
}

// Any scalar reads as its text; a null value as empty text.
bool read_text(const YAML::Node& node, std::string& out) {
  if (node.IsNull()) {
    out.clear();
    return true;
  }
  if (!node.IsScalar()) return false;
  out = node.Scalar();
  return true;
}

// The YAML 1.2 core spellings, unquoted only: "true" in quotes is text.
bool read_bool(const YAML::Node& node, bool& out) {
  if (!node.IsScalar() || node.Tag() == "!") return false;
  const std::string& s = node.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

std::optional<Config> fields_of(const YAML::Node& root) {
  Config c;
  if (root.IsNull()) return c;
  if (!root.IsMap() || has_repeated_key(root)) return std::nullopt;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    bool ok = true;
    if (key == "token")
      ok = read_text(kv.second, c.token);
    else if (key == "url")
      ok = read_text(kv.second, c.url);
    else if (key == "work_dir")
      ok = read_text(kv.second, c.work_dir);
    else if (key == "keep_awake")
      ok = read_bool(kv.second, c.keep_awake);
    if (!ok) return std::nullopt;
  }
  return c;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::expected<std::string, std::string> current_dir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.data());
    if (errno != ERANGE) return std::unexpected(util::last_os_error());
    buf.resize(buf.size() * 2);
  }
}

std::expected<std::string, std::string> settle_work_dir(std::string dir) {
  if (dir.empty()) {
    auto cwd = current_dir();
    if (!cwd) return std::unexpected("failed to get current directory: " + cwd.error());
    dir = util::utf8_lossy(*cwd);
  }
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    std::string out = util::utf8_lossy(real);
    std::free(real);
    return out;
  }
  if (dir.front() == '/') return util::utf8_lossy(lexically_absolute(dir, "/"));
  auto cwd = current_dir();
  if (!cwd) return std::unexpected("invalid work directory: " + cwd.error());
  return util::utf8_lossy(lexically_absolute(dir, *cwd));
}

}  // namespace

std::optional<Config> parse_config_file(const std::string& text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  try {
    const auto docs = YAML::LoadAll(text);
    if (docs.empty()) return Config{};
    if (docs.size() > 1) return std::nullopt;
    return fields_of(docs.front());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string lexically_absolute(const std::string& path, const std::string& cwd) {
  const std::string joined = !path.empty() && path.front() == '/' ? path : cwd + "/" + path;
  std::string out;
  std::size_t i = 0;
  while (i < joined.size()) {
    const std::size_t end = std::min(joined.find('/', i), joined.size());
    const std::string_view part(joined.data() + i, end - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::expected<Config, std::string> Config::load(std::optional<std::string> token,
                                                std::optional<std::string> url,
                                                std::optional<std::string> work_dir,
                                                bool keep_awake) {
  Config c;
  if (const auto home = home_dir()) {
    if (const auto text = read_whole(*home + "/.morva/config.yaml")) {
      if (auto from_file = parse_config_file(*text)) c = std::move(*from_file);
    }
  }

  if (auto v = env_text("MORVA_RUNNER_TOKEN")) c.token = std::move(*v);
  if (auto v = env_text("MORVA_RUNNER_URL")) c.url = std::move(*v);
  if (auto v = env_text("MORVA_RUNNER_WORK_DIR")) c.work_dir = std::move(*v);
  if (const char* v = std::getenv("MORVA_RUNNER_KEEP_AWAKE")) {
    const std::string_view s(v);
    if (s == "true" || s == "1") c.keep_awake = true;
  }

  if (token && !token->empty()) c.token = std::move(*token);
  if (url && !url->empty()) c.url = std::move(*url);
  if (work_dir && !work_dir->empty()) c.work_dir = std::move(*work_dir);
  if (keep_awake) c.keep_awake = true;

  if (c.token.empty())
    return std::unexpected(
        "runner token is required (--token, MORVA_RUNNER_TOKEN, or config file)");
  if (c.url.empty())
    return std::unexpected("server URL is required (--url, MORVA_RUNNER_URL, or config file)");

  auto dir = settle_work_dir(std::move(c.work_dir));
  if (!dir) return std::unexpected(dir.error());
  c.work_dir = std::move(*dir);
  return c;
}

}  // namespace morva_runner::config
