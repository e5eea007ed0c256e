#include "morva_runner/config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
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

// What a finished node is, as far as reading the four values needs.
struct Node {
  bool scalar = false;
  bool plain = false;
  bool tagged = false;
  std::string tag;
  std::string value;
  std::string canon;  // the node's identity as a mapping key, when recorded
  std::string ref;    // an anchored collection's identity when an alias names it
};

// The YAML 1.2 core schema's spellings; quoted they are text.
constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 3> kTrue = {"true", "True", "TRUE"};
constexpr std::array<std::string_view, 3> kFalse = {"false", "False", "FALSE"};
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// A plain scalar of one of the spellings, untagged or with `tag`.
bool is_plain_one_of(const Node& node, std::span<const std::string_view> spellings,
                     std::string_view tag) {
  if (!node.scalar || !node.plain || (node.tagged && node.tag != tag)) return false;
  return std::ranges::find(spellings, node.value) != spellings.end();
}

bool is_null(const Node& node) {
  return is_plain_one_of(node, kNull, kNullTag);
}

// Any scalar reads as its text; a null value as empty text.
bool read_text(const Node& node, std::string& out) {
  if (!node.scalar) return false;
  out = is_null(node) ? std::string() : node.value;
  return true;
}

bool read_bool(const Node& node, bool& out) {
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

// The characters YAML allows in a stream (c-printable): tab, line breaks,
// printable ASCII, NEL and the non-control rest of Unicode but U+FFFE and
// U+FFFF. Anything else (a NUL above all) makes the file invalid.
bool is_yaml_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = util::decode_utf8(text, i);
    if (!cp.valid) return false;
    const char32_t c = cp.value;
    const bool printable = c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0x7E) ||
                           c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
                           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    if (!printable) return false;
    i += cp.length;
  }
  return true;
}

// Reads the file's event stream without building a tree: only the top
// level's four values are kept, plus what repeated-key checks need (every
// mapping's keys, as canonical texts) and what aliases need (anchored
// nodes). An alias is never expanded; the canonical texts, which copy
// nested keys once per level, are bounded as a whole.
class EventReader {
 public:
  explicit EventReader(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (!ok_) return;
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventReader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  std::optional<Config> read() {
    if (!ok_) return std::nullopt;
    int documents = 0;
    for (;;) {
      yaml_event_t event;
      if (yaml_parser_parse(&parser_, &event) == 0) return std::nullopt;
      const bool good = handle(event, documents);
      const bool end = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      if (!good) return std::nullopt;
      if (end) break;
    }
    return config_;
  }

 private:
  struct Frame {
    bool mapping = false;
    bool top = false;
    bool record = false;
    bool expect_key = true;
    std::optional<std::string> anchor;
    std::set<std::string> keys;
    std::optional<std::string> top_key;  // the top level's current key, when a scalar
    Node node;
  };

  static constexpr std::size_t kCanonBudget = std::size_t{4} << 20;
  // The scanner's work per token grows with the flow nesting, so a file of
  // nothing but "[" would take minutes: deeper files are refused.
  static constexpr std::size_t kMaxDepth = 1000;

  static std::string text_of(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  }

  // A child's identity is needed where it is a key, is anchored (it may
  // be a key through an alias) or sits inside one that is needed.
  [[nodiscard]] bool child_recorded(bool anchored) const {
    if (anchored || stack_.empty()) return anchored;
    const Frame& parent = stack_.back();
    return parent.record || (parent.mapping && parent.expect_key);
  }

  bool charge(std::size_t n) {
    spent_ += n;
    return spent_ <= kCanonBudget;
  }

  bool handle(const yaml_event_t& e, int& documents) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        return ++documents == 1;
      case YAML_SCALAR_EVENT: {
        Node node;
        node.scalar = true;
        node.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        node.tagged = e.data.scalar.tag != nullptr;
        node.tag = text_of(e.data.scalar.tag);
        node.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        const auto anchor = anchor_of(e.data.scalar.anchor);
        if (child_recorded(anchor.has_value())) {
          // A plain or quoted "a" is the same key; an explicit tag tells
          // keys apart.
          node.canon =
              fmt::format("s{}:{}{}:{}", node.tag.size(), node.tag, node.value.size(), node.value);
        }
        return finish(std::make_shared<const Node>(std::move(node)), anchor);
      }
      case YAML_ALIAS_EVENT: {
        // Shared, not copied: a large anchored value may be named often.
        const auto found = anchors_.find(text_of(e.data.alias.anchor));
        return found != anchors_.end() && finish(found->second, std::nullopt, true);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        if (!mapping && stack_.empty()) return false;  // the top level is a mapping
        if (stack_.size() >= kMaxDepth) return false;
        Frame f;
        f.mapping = mapping;
        f.top = stack_.empty();
        f.anchor = anchor_of(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
        f.record = child_recorded(f.anchor.has_value());
        const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        if (f.record) {
          const auto tag_text = text_of(tag);
          f.node.canon = fmt::format("{}{}:{}", mapping ? '{' : '[', tag_text.size(), tag_text);
        }
        stack_.push_back(std::move(f));
        return true;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.record) f.node.canon += f.mapping ? '}' : ']';
        if (f.anchor) f.node.ref = fmt::format("*{}", ++anchored_);
        return finish(std::make_shared<const Node>(std::move(f.node)), f.anchor);
      }
      default:
        return true;
    }
  }

  static std::optional<std::string> anchor_of(const yaml_char_t* anchor) {
    if (!anchor) return std::nullopt;
    return text_of(anchor);
  }

  // A node is complete: it is the root, a key, a value or an item.
  // An alias of a collection stands for it by reference, so that aliases
  // of aliases cost nothing (two keys are then the same only when they
  // name the same node); an alias of a scalar is its scalar.
  bool finish(const std::shared_ptr<const Node>& shared, const std::optional<std::string>& anchor,
              bool alias = false) {
    const Node& node = *shared;
    if (anchor) anchors_[*anchor] = shared;
    const std::string& canon = alias && !node.scalar ? node.ref : node.canon;
    // The root: a mapping (already read) or a null scalar.
    if (stack_.empty()) return !node.scalar || is_null(node);
    Frame& parent = stack_.back();
    if (parent.record) {
      if (!charge(canon.size())) return false;
      parent.node.canon += canon;
    }
    if (!parent.mapping) return true;
    if (parent.expect_key) {
      parent.expect_key = false;
      if (!charge(canon.size()) || !parent.keys.insert(canon).second) return false;
      if (parent.top) {
        parent.top_key.reset();
        if (node.scalar && !is_null(node)) parent.top_key = node.value;
      }
      return true;
    }
    parent.expect_key = true;
    if (!parent.top || !parent.top_key) return true;
    const std::string& key = *parent.top_key;
    if (key == "token") return read_text(node, config_.token);
    if (key == "url") return read_text(node, config_.url);
    if (key == "work_dir") return read_text(node, config_.work_dir);
    if (key == "keep_awake") return read_bool(node, config_.keep_awake);
    return true;
  }

  yaml_parser_t parser_{};
  bool ok_ = false;
  std::vector<Frame> stack_;
  std::map<std::string, std::shared_ptr<const Node>> anchors_;
  std::size_t spent_ = 0;
  std::size_t anchored_ = 0;
  Config config_;
};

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
  if (!is_yaml_text(text)) return std::nullopt;
  return EventReader(text).read();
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
