#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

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

using Matches = std::vector<protocol::SearchMatchResult>;

// Searches files one after another; the read buffer lives across files.
class Searcher {
 public:
  // `cancel`, when given and set, ends the file being read early.
  Searcher(const LineRegex& re, std::string_view request_root,
           const std::atomic<bool>* cancel = nullptr)
      : re_(re), finder_(re.literals), root_(request_root), cancel_(cancel), buf_(read_chunk) {}

  // Appends the file's matches to `out` until it holds `limit`.
  void search_file(int fd, std::string_view rel, std::uint64_t size, Matches& out,
                   std::size_t limit) {
    out_ = &out;
    limit_ = limit;
    scan_file(fd, rel, size);
  }

 private:
  bool full() const {
    return out_->size() >= limit_ || (cancel_ && cancel_->load(std::memory_order_relaxed));
  }

  // `size`: the length fstat gave; once that much is read the file is taken
  // as complete, which saves a read per file. Never more than the size
  // limit is read (a length of 0 may hide more, and files grow), so a line,
  // and the buffer holding it, stays within that limit.
  void scan_file(int fd, std::string_view rel, std::uint64_t size) {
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
      have -= end + 1;
      if (total >= stop_at && have == 0) return;  // nothing after it: no need to count
      lines_before_ += count_lines(block) + 1;
      std::memmove(buf_.data(), buf_.data() + end + 1, have);
    }
  }

  static std::size_t count_lines(std::string_view s) { return search::count_byte(s, '\n'); }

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
    out_->push_back({found_path(root_, rel_), counted_lines_ + 1, match_content(line)});
  }

  const LineRegex& re_;
  search::LiteralFinder finder_;
  std::string_view root_;
  const std::atomic<bool>* cancel_;
  Matches* out_ = nullptr;
  std::size_t limit_ = 0;
  std::vector<char> buf_;
  std::string_view rel_;
  std::uint64_t lines_before_ = 0;
  std::size_t counted_pos_ = 0;
  std::uint64_t counted_lines_ = 0;
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Cores this thread may run on.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// Threads searching in the process, each search's calling thread included:
// workers start only while these are fewer than the cores, so concurrent
// searches share the cores rather than multiply the threads (eight at once
// on eight cores get no workers at all).
std::atomic<unsigned> running_workers{0};

bool reserve_worker(unsigned cap) {
  unsigned n = running_workers.load();
  while (n < cap) {
    if (running_workers.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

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

// A searchable file: open, regular and within the size limit; its size.
std::optional<std::uint64_t> searchable(const runtime::UniqueFd& fd) {
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > size_limit)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The files of one search opened, read and matched on worker threads while
// the calling thread walks. Each file's matches are kept with it and merged
// in walk order, so the answer is the single walk's: the same matches in the
// same order, cut at the same place. Once the merged matches and those of
// finished files could fill the limit, no later file can add to the answer
// and the walk stops. Files go through a ring: the walker publishes, workers
// claim with an atomic step and sleep only when it runs dry.
class ParallelSearch {
 public:
  ParallelSearch(const LineRegex& re, std::string_view request_root, const detail::Root& root,
                 const WalkRoot& top, unsigned workers, Matches& out)
      : re_(re),
        request_root_(request_root),
        root_(root),
        top_(top),
        max_workers_(workers),
        cap_(workers + 1),
        out_(out),
        own_(re, request_root, &cancel_) {
    workers_.reserve(max_workers_);  // adding one then cannot throw but for the thread
    ++running_workers;
  }

  ~ParallelSearch() {
    cancel_ = true;
    {
      const std::lock_guard lock(sleep_m_);
      stop_ = true;
    }
    sleep_cv_.notify_all();
    for (auto& t : workers_) t.join();
    running_workers -= static_cast<unsigned>(workers_.size()) + 1;
  }
  ParallelSearch(const ParallelSearch&) = delete;
  ParallelSearch& operator=(const ParallelSearch&) = delete;

  // Whether a further file could still add to the answer.
  bool wanted() {
    merge_done();
    return !enough();
  }

  // Queues the entry (`path` below the walk's base, `rel` below the root).
  void add(std::string_view path, std::string_view rel, bool link) {
    while (published_ - head_ == ring_size) {
      if (!help()) wait_for_head();
      merge_done();
    }
    const std::size_t have = out_.size() + pending_.load();
    if (have >= match_limit) return;  // it could not add to the answer
    const std::size_t at = published_ % ring_size;
    auto& chunk = ring_[at / chunk_size];
    if (!chunk) chunk = std::make_unique<Job[]>(chunk_size);  // before workers can see it
    Job& job = slot(at);
    job.path.assign(path);
    job.rel.assign(rel);
    job.link = link;
    job.limit = match_limit - have;
    published_.store(published_ + 1);
    // The first files are searched here: a search that ends soon (a few
    // files, or the limit met early) costs no threads. Then, while every
    // worker is busy, one more as long as cores are free.
    if (published_ > inline_files && workers_.size() < max_workers_ && idle_.load() == 0) {
      if (reserve_worker(cap_)) {
        try {
          workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          --running_workers;
        }
      }
    }
    if (sleepers_.load() > 0) {
      const std::lock_guard lock(sleep_m_);
      sleep_cv_.notify_one();
    }
    if (workers_.empty()) help();  // no core to spare: search it here
  }

  // Waits for the queued files and merges them.
  void finish() {
    merge_done();
    while (head_ < published_ && out_.size() < match_limit) {
      if (!help()) wait_for_head();
      merge_done();
    }
  }

 private:
  struct Job {
    std::string path, rel;
    bool link = false;
    std::size_t limit = 0;
    Matches matches;
    std::atomic<bool> done{false};
  };
  // Deep enough that a long file at the front rarely stalls the walk;
  // allocated a chunk at a time, so a small search stays small.
  static constexpr std::size_t ring_size = 4096;
  static constexpr std::size_t chunk_size = 256;
  static constexpr std::size_t inline_files = 64;

  Job& slot(std::size_t at) { return ring_[at / chunk_size][at % chunk_size]; }

  struct IdleMark {
    explicit IdleMark(std::atomic<unsigned>& n) : n_(n) { ++n_; }
    ~IdleMark() { --n_; }
    IdleMark(const IdleMark&) = delete;
    IdleMark& operator=(const IdleMark&) = delete;
    std::atomic<unsigned>& n_;
  };

  bool enough() const { return out_.size() + pending_.load() >= match_limit; }

  // Claims and runs the oldest unclaimed file; false if there is none.
  bool run_next(Searcher& searcher) {
    std::size_t n = claimed_.load();
    do {
      if (n >= published_.load()) return false;
    } while (!claimed_.compare_exchange_weak(n, n + 1));
    Job& job = slot(n % ring_size);
    if (!cancel_.load(std::memory_order_relaxed)) {
      runtime::UniqueFd fd;
      if (job.link) {
        auto opened =
            detail::open_confined(root_, detail::join_path(top_.absolute, job.rel), search_flags);
        if (opened) fd = std::move(*opened);
      } else {
        fd.reset(detail::open_beneath(root_.base(), job.path.c_str(), search_flags));
      }
      if (const auto size = searchable(fd))
        searcher.search_file(fd.get(), job.rel, *size, job.matches, job.limit);
    }
    pending_ += job.matches.size();
    job.done.store(true);
    if (walker_waiting_.load()) {
      const std::lock_guard lock(done_m_);
      done_cv_.notify_one();
    }
    return true;
  }

  bool help() { return run_next(own_); }

  void wait_for_head() {
    const Job& head = slot(head_ % ring_size);
    std::unique_lock lock(done_m_);
    walker_waiting_.store(true);
    done_cv_.wait(lock, [&] { return head.done.load(); });
    walker_waiting_.store(false);
  }

  void work() {
    Searcher searcher(re_, request_root_, &cancel_);
    for (;;) {
      if (run_next(searcher)) continue;
      // Dry: a short spin first, since the walker usually publishes soon.
      const IdleMark idle(idle_);
      bool found = false;
      for (int k = 0; k < 512 && !found; ++k) {
        cpu_relax();
        found = claimed_.load() < published_.load();
      }
      if (found) continue;
      std::unique_lock lock(sleep_m_);
      sleepers_.fetch_add(1);
      sleep_cv_.wait(lock, [&] { return stop_ || claimed_.load() < published_.load(); });
      sleepers_.fetch_sub(1);
      if (stop_ && claimed_.load() >= published_.load()) return;
    }
  }

  // Moves finished files at the front into the answer, in walk order.
  void merge_done() {
    while (head_ < published_) {
      Job& job = slot(head_ % ring_size);
      if (!job.done.load()) break;
      pending_ -= job.matches.size();
      for (auto& m : job.matches) {
        if (out_.size() >= match_limit) break;
        out_.push_back(std::move(m));
      }
      job.matches.clear();
      job.done.store(false);
      ++head_;
    }
    if (out_.size() >= match_limit) cancel_ = true;
  }

  const LineRegex& re_;
  std::string_view request_root_;
  const detail::Root& root_;
  const WalkRoot& top_;
  const unsigned max_workers_;
  const unsigned cap_;
  Matches& out_;
  std::array<std::unique_ptr<Job[]>, ring_size / chunk_size> ring_;
  Searcher own_;  // the walking thread's, for files it searches itself
  std::atomic<bool> cancel_{false};

  std::atomic<std::size_t> published_{0};  // written by the walker only
  std::atomic<std::size_t> claimed_{0};
  std::atomic<std::size_t> pending_{0};  // matches of done files not yet merged
  std::size_t head_ = 0;                 // the oldest file not merged (walker only)

  std::mutex sleep_m_;
  std::condition_variable sleep_cv_;
  std::atomic<unsigned> sleepers_{0};
  std::atomic<unsigned> idle_{0};  // workers spinning or asleep
  bool stop_ = false;
  std::mutex done_m_;
  std::condition_variable done_cv_;
  std::atomic<bool> walker_waiting_{false};
  std::vector<std::thread> workers_;
};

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
  Matches out;
  // One core walks; the others, if any, open, read and match.
  const unsigned cores = usable_cores();
  std::optional<ParallelSearch> parallel;
  std::optional<Searcher> searcher;
  if (cores > 1) {
    parallel.emplace(*re, root, this->root(), *top, cores - 1, out);
  } else {
    searcher.emplace(*re, root);
  }
  Walker walker(this->root().base(), top->rel, std::move(top->fd));
  walker.run([&](const WalkEntry& e) {
    if (parallel ? !parallel->wanted() : out.size() >= match_limit) return WalkControl::stop;
    if (include_glob && !include_glob->matches(e.name)) return WalkControl::next;
    if (parallel) {
      parallel->add(e.path, e.rel, e.type == DT_LNK);
      return WalkControl::next;
    }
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
    // The size of what was opened decides, a link's target included.
    if (const auto size = searchable(fd))
      searcher->search_file(fd.get(), e.rel, *size, out, match_limit);
    return WalkControl::next;
  });
  if (parallel) parallel->finish();
  return out;
}

}  // namespace morva_runner::executor::exec
