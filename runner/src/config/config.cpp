#include "morva_runner/config/config.hpp"

#include <fcntl.h>
#include <libfyaml.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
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

std::string_view scalar_of(fy_node* node) {
  std::size_t len = 0;
  const char* text = fy_node_get_scalar(node, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

bool is_scalar(fy_node* node) {
  return node && fy_node_get_type(node) == FYNT_SCALAR;
}

// The resolved tag; empty when the node has none.
std::string_view tag_of(fy_node* node) {
  std::size_t len = 0;
  const char* tag = fy_node_get_tag(node, &len);
  return tag ? std::string_view(tag, len) : std::string_view();
}

// A plain scalar of one of the spellings, untagged or with `tag`.
bool is_plain_one_of(fy_node* node, std::span<const std::string_view> spellings,
                     std::string_view tag) {
  if (!is_scalar(node) || fy_node_get_style(node) != FYNS_PLAIN) return false;
  if (const auto t = tag_of(node); !t.empty() && t != tag) return false;
  return std::ranges::find(spellings, scalar_of(node)) != spellings.end();
}

// The YAML 1.2 core schema's spellings; quoted they are text.
constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 3> kTrue = {"true", "True", "TRUE"};
constexpr std::array<std::string_view, 3> kFalse = {"false", "False", "FALSE"};
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

bool is_null(fy_node* node) {
  return !node || is_plain_one_of(node, kNull, kNullTag);
}

// Any scalar reads as its text; a null value as empty text.
bool read_text(fy_node* node, std::string& out) {
  if (is_null(node)) {
    out.clear();
    return true;
  }
  if (!is_scalar(node)) return false;
  out = scalar_of(node);
  return true;
}

bool read_bool(fy_node* node, bool& out) {
  if (is_plain_one_of(node, kTrue, kBoolTag)) {
    out = true;
    return true;
  }
  if (is_plain_one_of(node, kFalse, kBoolTag)) {
    out = false;
    return true;
  }
  return false;
}

std::optional<Config> fields_of(fy_node* root) {
  Config c;
  if (is_null(root)) return c;
  if (fy_node_get_type(root) != FYNT_MAPPING) return std::nullopt;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter)) {
    fy_node* key_node = fy_node_pair_key(pair);
    if (!is_scalar(key_node) || is_null(key_node)) continue;
    const std::string_view key = scalar_of(key_node);
    fy_node* value = fy_node_pair_value(pair);
    bool ok = true;
    if (key == "token")
      ok = read_text(value, c.token);
    else if (key == "url")
      ok = read_text(value, c.url);
    else if (key == "work_dir")
      ok = read_text(value, c.work_dir);
    else if (key == "keep_awake")
      ok = read_bool(value, c.keep_awake);
    if (!ok) return std::nullopt;
  }
  return c;
}

void discard_diagnostic(fy_diag*, void*, const char*, std::size_t) {}

struct DiagFree {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserFree {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DocumentFree {
  fy_parser* parser;
  void operator()(fy_document* d) const { fy_parse_document_destroy(parser, d); }
};
using Document = std::unique_ptr<fy_document, DocumentFree>;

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
  // The file is never reported on, so the parser's diagnostics go nowhere.
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = discard_diagnostic;
  const std::unique_ptr<fy_diag, DiagFree> diag(fy_diag_create(&diag_cfg));
  if (!diag) return std::nullopt;
  // Repeated keys are refused by the parser itself (unless allowed by a
  // flag); aliases are resolved so that a value may be one.
  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_JSON_NONE | FYPCF_RESOLVE_DOCUMENT);
  cfg.diag = diag.get();
  const std::unique_ptr<fy_parser, ParserFree> parser(fy_parser_create(&cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0)
    return std::nullopt;
  const Document doc(fy_parse_load_document(parser.get()), DocumentFree{parser.get()});
  if (fy_parser_get_stream_error(parser.get())) return std::nullopt;
  // No document at all (empty, or comments only) counts as an empty mapping.
  if (!doc) return Config{};
  const Document second(fy_parse_load_document(parser.get()), DocumentFree{parser.get()});
  if (second || fy_parser_get_stream_error(parser.get())) return std::nullopt;
  return fields_of(fy_document_root(doc.get()));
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
