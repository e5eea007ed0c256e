/*
 * Starts child programs through posix_spawn and owns each one as a Process holding the pid, a
 * pidfd and the parent ends of any stdin, stdout and stderr pipes. spawn assembles file actions
 * for the streams and working directory, the signal state, argv, and an environment merged from
 * child_environment() with the caller's overrides. wait() parks on the pidfd under asio and then
 * reaps with waitpid, while try_wait() polls; the status is cached once known. A Process destroyed
 * or overwritten before its status is known goes to a single detached Reaper thread, which reaps
 * each child as it ends.
 */
#include "morva_runner/runtime/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "morva_runner/log/log.hpp"
#include "morva_runner/runtime/child_environment.hpp"
#include "morva_runner/util/text.hpp"

extern char** environ;

namespace morva_runner::runtime {
namespace {

int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// One thread waits on the pidfds of every abandoned child and reaps each
// exactly when it ends.
class Reaper {
 public:
  Reaper() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::thread([this] { run(); }).detach();
  }
  void add(pid_t pid, UniqueFd pidfd) {
    if (!pidfd.valid()) {
      // No pidfd (should not happen on this kernel): a thread of its own.
      std::thread([pid] {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return;
    }
    std::lock_guard l(mutex_);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pidfd.get();
    // The lock covers both the registration and the map insert. An event for a child that has
    // already ended therefore waits in run() until its pid is recorded.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pidfd.get(), &ev) == 0) {
      const int fd = pidfd.release();
      pending_.emplace(fd, pid);
    }
  }

 private:
  void run() {
    epoll_event evs[16];
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), evs, 16, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        pid_t pid;
        {
          std::lock_guard l(mutex_);
          auto it = pending_.find(fd);
          // An fd not in the map is skipped, since it no longer maps to a pid.
          if (it == pending_.end()) continue;
          pid = it->second;
          pending_.erase(it);
        }
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        ::close(fd);
      }
    }
  }
  UniqueFd epoll_;
  std::mutex mutex_;
  std::unordered_map<int, pid_t> pending_;
};

Reaper& reaper() {
  // Never destroyed: its thread runs for the life of the process.
  static Reaper* r = new Reaper;
  return *r;
}

std::expected<std::pair<UniqueFd, UniqueFd>, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(util::last_os_error());
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

void reap_in_background(pid_t pid, UniqueFd pidfd) noexcept {
  try {
    reaper().add(pid, std::move(pidfd));
  } catch (...) {
    log::error("morva_runner::runtime", "cannot reap child {}", pid);
  }
}

std::expected<Process, std::string> Process::spawn(const ProcessOptions& o) {
  SpawnAttrs sa;
  UniqueFd child_ends[3];
  UniqueFd parent_ends[3];
  const Stdio modes[3] = {o.stdin_mode, o.stdout_mode, o.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::pipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      // For stdin the child reads; for the others it writes.
      if (i == 0) {
        child_ends[i] = std::move(p->first);
        parent_ends[i] = std::move(p->second);
      } else {
        child_ends[i] = std::move(p->second);
        parent_ends[i] = std::move(p->first);
      }
      ::fcntl(parent_ends[i].get(), F_SETFL, O_NONBLOCK);
      // The copy made by dup2 does not carry close-on-exec, so the child keeps streams 0 to 2 even
      // though the pipe was made with O_CLOEXEC. Any mode other than pipe or null adds no action,
      // so the child inherits the parent's stream.
      posix_spawn_file_actions_adddup2(&sa.actions, child_ends[i].get(), i);
    } else if (modes[i] == Stdio::null) {
      posix_spawn_file_actions_addopen(&sa.actions, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY,
                                       0);
    }
  }
  // A directory fd takes precedence over a path.
  if (o.cwd_fd >= 0) {
    posix_spawn_file_actions_addfchdir_np(&sa.actions, o.cwd_fd);
  } else if (o.cwd) {
    posix_spawn_file_actions_addchdir_np(&sa.actions, o.cwd->c_str());
  }
  // Last, once the standard streams and the directory are in place.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

  // The child starts with no blocked signals and every signal at its default disposition, whatever
  // the parent had set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // kill_group targets.
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> argv_s;
  argv_s.reserve(o.args.size() + 1);
  // arg0 replaces only argv[0]; program is still the file that runs.
  argv_s.push_back(o.arg0.value_or(o.program));
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  std::vector<char*> envp;
  char* const* env = child_environment();
  // Without overrides, the snapshot is passed as is. Otherwise inherited entries whose names are
  // overridden are dropped and the overrides appended, so PATH=/bin with override PATH=/x yields
  // only PATH=/x. env_s must outlive the spawn call, because envp points into it.
  if (!o.env.empty()) {
    for (char* const* e = env; e && *e; ++e) {
      std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('='));
      bool overridden = false;
      for (const auto& [k, v] : o.env) overridden = overridden || k == name;
      if (!overridden) env_s.emplace_back(entry);
    }
    for (const auto& [k, v] : o.env) env_s.push_back(k + "=" + v);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // A program name without a slash is looked up in PATH, and one with a slash is used as given.
  const bool search = o.program.find('/') == std::string::npos;
  const int rc =
      search ? ::posix_spawnp(&pid, o.program.c_str(), &sa.actions, &sa.attr, argv.data(), env)
             : ::posix_spawn(&pid, o.program.c_str(), &sa.actions, &sa.attr, argv.data(), env);
  if (rc != 0) return std::unexpected(util::os_error(rc));

  Process p;
  p.pid_ = pid;
  // If pidfd_open fails, the fd is invalid. kill() then falls back to the pid, and wait() blocks
  // in waitpid without the async wait.
  p.pidfd_ = UniqueFd(pidfd_open(pid));  // always close-on-exec
  p.stdin_ = std::move(parent_ends[0]);
  p.stdout_ = std::move(parent_ends[1]);
  p.stderr_ = std::move(parent_ends[2]);
  return p;
}

// The source keeps pid -1, so its destructor hands nothing to the reaper.
Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Any child this object still holds is passed on before it is overwritten.
    detach();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Process::~Process() {
  detach();
}

void Process::detach() noexcept {
  // A known status means the child was already reaped, so only unreaped children go to the reaper.
  if (pid_ > 0 && !status_) reap_in_background(pid_, std::move(pidfd_));
  pid_ = -1;
  pidfd_.reset();
}

std::optional<int> Process::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A result of 0 means the child is still running. status_ keeps the raw wait status, to be read
  // with the W* macros.
  if (r == pid_) status_ = st;
  return status_;
}

Task<std::expected<int, std::string>> Process::wait() {
  if (status_) co_return *status_;
  // A moved-from or detached Process has no child to wait for.
  if (pid_ <= 0) co_return std::unexpected(util::os_error(ECHILD));
  if (auto st = try_wait()) co_return *st;
  if (pidfd_) {
    // The pidfd becomes readable when the child ends. Lent to the
    // descriptor, and taken back even when the wait is cancelled.
    asio::posix::stream_descriptor sd(co_await asio::this_coro::executor, pidfd_.get());
    struct GiveBack {
      asio::posix::stream_descriptor& sd;
      // release() in the destructor stops the descriptor's own destruction from closing the fd
      // that pidfd_ still owns.
      ~GiveBack() { (void)sd.release(); }
    } give_back{sd};
    co_await sd.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  }
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);  // returns at once once the pidfd fired
  } while (r < 0 && errno == EINTR);
  // If waitpid fails or returns another pid, the error is returned and status_ stays unknown.
  if (r != pid_) co_return std::unexpected(util::last_os_error());
  status_ = st;
  co_return st;
}

bool Process::kill(int signal) noexcept {
  if (pid_ <= 0 || status_) return false;
  // The pidfd signals this exact process even if its pid number has since been reused.
  if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0;
  return ::kill(pid_, signal) == 0;
}

bool Process::kill_group(int signal) noexcept {
  if (pid_ <= 0 || status_) return false;
  // A negative pid signals the whole group. This reaches the child's group when it was spawned
  // with new_process_group.
  return ::kill(-pid_, signal) == 0;
}

}  // namespace morva_runner::runtime
