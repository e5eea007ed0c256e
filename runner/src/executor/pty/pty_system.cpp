#include "morva_runner/executor/pty/pty_system.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "morva_runner/runtime/child_environment.hpp"
#include "morva_runner/runtime/process.hpp"
#include "morva_runner/util/text.hpp"

namespace morva_runner::executor::pty {
namespace {

using util::last_os_error;
using util::os_error;

std::unexpected<std::string> failure(std::string_view step) {
  return std::unexpected(fmt::format("{}: {}", step, last_os_error()));
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// The passwd entry's field for this user, or empty.
std::string passwd_field(char* passwd::*field) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE)
    buf.resize(buf.size() * 2);
  if (found == nullptr || found->*field == nullptr) return {};
  return found->*field;
}

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  return passwd_field(&passwd::pw_dir);
}

std::string user_shell() {
  auto shell = passwd_field(&passwd::pw_shell);
  return shell.empty() ? "/bin/sh" : shell;
}

// The environment for children, with SHELL added when it has none.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  bool has_shell = false;
  for (char* const* e = runtime::child_environment(); e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("SHELL=")) has_shell = true;
    env.emplace_back(entry);
  }
  if (!has_shell) env.push_back("SHELL=" + user_shell());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Keeps a descriptor off 0..2, which the child's terminal takes over.
std::expected<void, std::string> move_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return failure("fcntl");
  fd.reset(moved);
  return {};
}

// What the child reports through the status pipe when it cannot exec.
struct ChildFailure {
  int step;
  int error;
};
enum Step : int { kStepTerminal, kStepChdir, kStepExec };

[[noreturn]] void report_and_exit(int status_fd, int step) {
  const ChildFailure f{step, errno};
  [[maybe_unused]] auto n = ::write(status_fd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(int slave_fd, int status_fd, long max_fd, const char* cwd,
                             const char* path, char* const* argv, char* const* envp) {
  // Dispositions set to ignore and the signal mask survive exec; the program
  // should start as if from a fresh login.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::login_tty(slave_fd) != 0) report_and_exit(status_fd, kStepTerminal);

  // Nothing but the terminal and the status pipe may reach the program.
  const auto sfd = static_cast<unsigned>(status_fd);
  if ((sfd > 3 && ::close_range(3, sfd - 1, 0) != 0) || ::close_range(sfd + 1, ~0U, 0) != 0) {
    for (long fd = 3; fd < max_fd; ++fd)
      if (fd != status_fd) ::close(static_cast<int>(fd));
  }

  if (::chdir(cwd) != 0) report_and_exit(status_fd, kStepChdir);
  ::execve(path, argv, envp);
  report_and_exit(status_fd, kStepExec);
}

std::optional<ExitStatus> decode_status(int st) {
  if (WIFEXITED(st)) return ExitStatus{WEXITSTATUS(st), std::nullopt};
  if (WIFSIGNALED(st)) return ExitStatus{std::nullopt, WTERMSIG(st)};
  return std::nullopt;
}

}  // namespace

// ---- reader and writer ----

std::expected<std::size_t, std::string> PtyReader::read(std::span<char> buf) {
  for (;;) {
    const auto n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // The master reads EIO once no descriptor of the child side is open.
    if (errno == EIO) return 0;
    return std::unexpected(last_os_error());
  }
}

std::expected<bool, std::string> PtyReader::ready_before(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec timeout{static_cast<time_t>(ns / 1'000'000'000),
                           static_cast<long>(ns % 1'000'000'000)};
    pollfd p{fd_.get(), POLLIN, 0};
    const int r = ::ppoll(&p, 1, &timeout, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(last_os_error());
    // POLLHUP and POLLERR count too: the read then reports the end.
    return r > 0;
  }
}

std::expected<void, std::string> PtyWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// ---- child ----

PtyChild::~PtyChild() {
  if (pid_ <= 0 || status_) return;
  if (auto r = try_wait(); r && *r) return;
  // Still running: reaped when it ends, so that no zombie stays behind. The
  // pid cannot be reused before then, so the pidfd names this very child.
  runtime::reap_in_background(pid_, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))));
}

PtyChild& PtyChild::operator=(PtyChild&& o) noexcept {
  if (this != &o) {
    PtyChild old(std::move(*this));  // reaps what this held
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

std::expected<ExitStatus, std::string> PtyChild::wait() {
  if (status_) return *status_;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failure("wait");
    if (auto s = decode_status(st)) {
      status_ = s;
      return *s;
    }
  }
}

std::expected<std::optional<ExitStatus>, std::string> PtyChild::try_wait() {
  if (status_) return status_;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failure("wait");
    if (r == 0) return std::nullopt;
    status_ = decode_status(st);
    return status_;
  }
}

std::expected<void, std::string> PtyChild::kill() {
  using namespace std::chrono_literals;
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, SIGHUP) != 0) return failure("kill");
  for (int look = 0; look < 5; ++look) {
    if (look > 0) std::this_thread::sleep_for(50ms);
    auto ended = try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return {};
  }
  if (::kill(pid_, SIGKILL) != 0) return failure("kill");
  return {};
}

// ---- terminal ----

std::expected<PtyWriter, std::string> MasterPty::take_writer() {
  if (writer_taken_) return std::unexpected(std::string("the writer has already been taken"));
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return failure("dup");
  writer_taken_ = true;
  return PtyWriter(std::move(fd));
}

std::expected<PtyReader, std::string> MasterPty::try_clone_reader() const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return failure("dup");
  return PtyReader(std::move(fd));
}

std::expected<void, std::string> MasterPty::resize(PtySize size) const {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<PtySize, std::string> MasterPty::size() const {
  winsize ws{};
  if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) return std::unexpected(last_os_error());
  return PtySize{ws.ws_row, ws.ws_col};
}

std::expected<PtyPair, std::string> open_pty(PtySize size) {
  // posix_openpt and TIOCGPTPEER give both ends close-on-exec from the start:
  // a concurrent fork elsewhere must not inherit them.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return failure("posix_openpt");
  if (::grantpt(master.get()) != 0) return failure("grantpt");
  if (::unlockpt(master.get()) != 0) return failure("unlockpt");
  UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) {
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return failure("ptsname");
    slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return failure(fmt::format("open {}", name));
  }
  MasterPty m(std::move(master));
  if (auto r = m.resize(size); !r) return std::unexpected(fmt::format("resize: {}", r.error()));
  return PtyPair{std::move(m), SlavePty(std::move(slave))};
}

// ---- spawning ----

std::expected<std::string, std::string> resolve_program(std::string_view program,
                                                        std::string_view cwd) {
  const std::string name(program);
  if (!name.empty()) {
    if (name.front() == '/') {
      if (is_executable_file(name)) return name;
    } else {
      if (auto p = join(cwd, name); is_executable_file(p)) return p;
      if (const char* path = std::getenv("PATH")) {
        std::string_view dirs(path);
        while (true) {
          const auto colon = dirs.find(':');
          const auto dir = dirs.substr(0, colon);
          if (!dir.empty())
            if (auto p = join(dir, name); is_executable_file(p)) return p;
          if (colon == std::string_view::npos) break;
          dirs.remove_prefix(colon + 1);
        }
      }
    }
  }
  return std::unexpected(fmt::format(
      "Unable to spawn {} because it doesn't exist on the filesystem and was not found in PATH",
      program));
}

std::expected<PtyChild, std::string> SlavePty::spawn(const CommandSpec& cmd) const {
  // The system would see a NUL as the end of the text and run something else.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(cmd.program) || std::ranges::any_of(cmd.args, has_nul))
    return std::unexpected(os_error(EINVAL));
  // Everything the child needs is prepared here: after fork it may only make
  // async-signal-safe calls.
  const std::string cwd = is_directory(cmd.cwd) ? cmd.cwd : home_dir();
  auto path = resolve_program(cmd.program, cwd);
  if (!path) return std::unexpected(path.error());

  std::vector<std::string> args{cmd.program};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  auto argv = pointers(args);
  auto env = child_environment();
  auto envp = pointers(env);
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd <= 0 || max_fd > 65536) max_fd = 65536;

  UniqueFd slave(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!slave) return failure("dup");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure("pipe");
  UniqueFd status_rd(fds[0]), status_wr(fds[1]);
  if (auto r = move_above_stdio(status_wr); !r) return std::unexpected(r.error());

  const pid_t pid = ::fork();
  if (pid < 0) return failure("fork");
  if (pid == 0)
    exec_child(slave.get(), status_wr.get(), max_fd, cwd.c_str(), path->c_str(), argv.data(),
               envp.data());

  status_wr.reset();
  ChildFailure f{};
  ssize_t n;
  while ((n = ::read(status_rd.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return PtyChild(pid);  // exec closed the pipe

  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  const auto cause = os_error(f.error);
  switch (f.step) {
    case kStepTerminal:
      return std::unexpected(fmt::format("set controlling terminal: {}", cause));
    case kStepChdir:
      return std::unexpected(fmt::format("chdir {}: {}", cwd, cause));
    default:
      return std::unexpected(fmt::format("exec {}: {}", *path, cause));
  }
}

}  // namespace morva_runner::executor::pty
