#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exec/confine.hpp"
#include "exec/path_text.hpp"
#include "morva_runner/executor/executor.hpp"
#include "morva_runner/executor/search/glob.hpp"
#include "morva_runner/runtime/fd.hpp"
#include "morva_runner/util/text.hpp"
#include "search/line_regex.hpp"
#include "search/literals.hpp"
#include "search/walk.hpp"

namespace morva_runner::executor::exec {
namespace {

using search::Glob;
using search::LineRegex;
using search::WalkControl;
using search::WalkEntry;
using search::Walker;

constexpr std::size_t path_limit = 1000;
constexpr std::size_t match_limit = 200;
constexpr std::uint64_t size_limit = 10'485'760;
constexpr std::size_t content_limit = 500;
constexpr int search_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
// Larger than a line buffer needs to be: most files arrive in one read and
// are searched as one piece.
constexpr std::size_t read_chunk = 256 * 1024;

std::string found_path(std::string_view request_root, std::string_view rel) {
  return detail::join_path(request_root, util::utf8_lossy(rel));
}

std::string match_content(std::string_view line) {
  line = util::trim_whitespace(line);
  if (line.size() <= content_limit) return std::string(line);
  std::size_t cut = content_limit;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  std::string out(line.substr(0, cut));
  out += "...";
  return out;
}

// Searches the files of one call; the read buffer lives across files.
class Searcher {
 public:
  Searcher(const LineRegex& re, std::string_view request_root,
           std::vector<protocol::SearchMatchResult>& out)
      : re_(re), finder_(re.literals), root_(request_root), out_(out), buf_(read_chunk) {}

  bool full() const { return out_.size() >= match_limit; }

  // `size`: the length fstat gave; once that much is read the file is taken
  // as complete, which saves a read per file. Never more than the size
  // limit is read (a length of 0 may hide more, and files grow), so a line,
  // and the buffer holding it, stays within that limit.
  void search_file(int fd, std::string_view rel, std::uint64_t size) {
    rel_ = rel;
    lines_before_ = 0;
    std::size_t have = 0;
    std::uint64_t total = 0;
    const std::uint64_t stop_at = size > 0 ? std::min(size, size_limit) : size_limit;
    for (;;) {
      if (have == buf_.size())  // a line longer than the buffer
        buf_.resize(std::min<std::size_t>(buf_.size() * 2, size_limit));
      const auto room = std::min<std::uint64_t>(buf_.size() - have, stop_at - total);
      const auto n = room == 0 ? 0 : ::read(fd, buf_.data() + have, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // matches found so far stay
      }
      total += static_cast<std::uint64_t>(n);
      if (n == 0) {
        if (have) search_block(std::string_view(buf_.data(), have));
        return;
      }
      const std::size_t scan_from = have;
      have += static_cast<std::size_t>(n);
      const void* nl = ::memrchr(buf_.data() + scan_from, '\n', have - scan_from);
      if (!nl) continue;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
      const std::string_view block(buf_.data(), end);
      search_block(block);
      if (full()) return;
      lines_before_ += count_lines(block) + 1;
      std::memmove(buf_.data(), buf_.data() + end + 1, have - end - 1);
      have -= end + 1;
    }
  }

 private:
  static std::size_t count_lines(std::string_view s) {
    std::size_t n = 0;
    const char* p = s.data();
    const char* e = p + s.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p))))) {
      ++n;
      ++p;
    }
    return n;
  }

  // Lines of `block` (no final line feed) that match, in order.
  void search_block(std::string_view block) {
    counted_pos_ = 0;
    counted_lines_ = lines_before_;
    // Candidates come from the literals when there are any (sound for every
    // pattern), else from the engine over the whole block where that is
    // sound, else every line is tried.
    const bool literal = !finder_.empty();
    const bool by_line =
        !literal && (!re_.buffer_search ||
                     (re_.has_end_anchor && std::memchr(block.data(), '\r', block.size())));
    finder_.reset();
    std::size_t pos = 0;
    while (pos <= block.size() && !full()) {
      std::size_t hit;
      if (by_line) {
        hit = pos;
      } else if (literal) {
        hit = finder_.find(block, pos);
        if (hit == std::string_view::npos) return;
      } else {
        re2::StringPiece m;
        if (!re_.re->Match(block, pos, block.size(), RE2::UNANCHORED, &m, 1)) return;
        hit = static_cast<std::size_t>(m.data() - block.data());
      }
      // The line holding the hit, checked on its own.
      std::size_t start = hit;
      while (start > pos && block[start - 1] != '\n') --start;
      const void* nl = std::memchr(block.data() + hit, '\n', block.size() - hit);
      const std::size_t end =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - block.data()) : block.size();
      check_line(block, start, end);
      pos = end + 1;
      if (!nl) return;
    }
  }

  void check_line(std::string_view block, std::size_t start, std::size_t end) {
    auto line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!RE2::PartialMatch(line, *re_.re)) return;
    if (!util::is_valid_utf8(line)) return;  // skipped, but it keeps its number
    counted_lines_ += count_lines(block.substr(counted_pos_, start - counted_pos_));
    counted_pos_ = start;
    out_.push_back({found_path(root_, rel_), counted_lines_ + 1, match_content(line)});
  }

  const LineRegex& re_;
  search::LiteralFinder finder_;
  std::string_view root_;
  std::vector<protocol::SearchMatchResult>& out_;
  std::vector<char> buf_;
  std::string_view rel_;
  std::uint64_t lines_before_ = 0;
  std::size_t counted_pos_ = 0;
  std::uint64_t counted_lines_ = 0;
};

// The root of a walk, opened; a root that cannot be opened (a missing one)
// gives a walk without entries.
struct WalkRoot {
  runtime::UniqueFd fd;
  std::string rel;       // link-free, below the working directory's descriptor
  std::string absolute;  // the same as a full path
};

std::expected<WalkRoot, std::string> open_walk(const detail::Root& root, std::string_view path) {
  detail::Resolved where;
  auto fd = detail::open_confined(root, path, search_flags, 0, &where);
  if (!fd && !fd.error().outside.empty()) return std::unexpected(fd.error().outside);
  WalkRoot r{fd ? std::move(*fd) : runtime::UniqueFd(), std::move(where.rel), {}};
  r.absolute = root.fd ? detail::join_path(root.canonical, r.rel) : r.rel;
  return r;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> Executor::find_files(
    std::string_view root, std::string_view pattern) const {
  auto top = open_walk(this->root(), root);
  if (!top) return std::unexpected(std::move(top.error()));
  auto glob = Glob::compile(pattern);
  if (!glob) return std::unexpected("invalid glob: " + glob.error());
  std::vector<std::string> out;
  Walker walker(this->root().base(), std::move(top->rel), std::move(top->fd));
  walker.run([&](const WalkEntry& e) {
    if (out.size() >= path_limit) return WalkControl::stop;
    if (glob->matches(e.name)) out.push_back(found_path(root, e.rel));
    return WalkControl::next;
  });
  return out;
}

std::expected<std::vector<protocol::SearchMatchResult>, std::string> Executor::search_in_files(
    std::string_view root, std::string_view pattern,
    const std::optional<std::string>& include) const {
  auto top = open_walk(this->root(), root);
  if (!top) return std::unexpected(std::move(top.error()));
  auto re = LineRegex::compile(pattern);
  if (!re) return std::unexpected("invalid regex: " + re.error());
  std::optional<Glob> include_glob;
  if (include && !include->empty()) {
    auto g = Glob::compile(*include);
    if (!g) return std::unexpected("invalid include glob: " + g.error());
    include_glob = std::move(*g);
  }
  std::vector<protocol::SearchMatchResult> out;
  Searcher searcher(*re, root, out);
  Walker walker(this->root().base(), top->rel, std::move(top->fd));
  walker.run([&](const WalkEntry& e) {
    if (searcher.full()) return WalkControl::stop;
    if (include_glob && !include_glob->matches(e.name)) return WalkControl::next;
    // Non-blocking, and only regular files are read: a FIFO would hang the
    // search and a device such as /dev/zero would never end. A link is
    // followed only where the confinement rules say it stays inside.
    runtime::UniqueFd fd;
    if (e.type == DT_LNK) {
      auto opened = detail::open_confined(this->root(), detail::join_path(top->absolute, e.rel),
                                          search_flags);
      if (opened) fd = std::move(*opened);
    } else {
      fd.reset(detail::open_beneath(e.dir_fd, e.at_name, search_flags));
    }
    if (!fd) return WalkControl::next;
    // The size of what was opened decides, a link's target included.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > size_limit)
      return WalkControl::next;
    searcher.search_file(fd.get(), e.rel, static_cast<std::uint64_t>(st.st_size));
    return WalkControl::next;
  });
  return out;
}

}  // namespace morva_runner::executor::exec
