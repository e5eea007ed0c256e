// morva-keep-awake <host-pid> <program> [args...]
// morva-keep-awake --held
//
// Started by the host as the leader of a new process group. Runs <program>
// as its child and ends the whole group when the host goes away, however it
// goes (a SIGKILL included): the kernel tells us through the parent-death
// signal, which posix_spawn cannot set in the program itself. Mirrors the
// program's end otherwise, so the host sees an early failure as ours.
//
// With --held it is the command the keep-awake program runs once it holds
// its inhibitor: it says so with one byte on its standard output, which
// the host reads through a pipe, and then waits to be killed with its group.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace {

constexpr int exec_failed = 127;

// Ends the way the program ended.
[[noreturn]] void mirror(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void held() {
  const char word = '1';
  while (::write(STDOUT_FILENO, &word, 1) < 0 && errno == EINTR) {
  }
  // Nothing more for the host: the pipe is left to close with the others.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--held") held();
  if (argc < 3) return exec_failed;
  const long host = std::strtol(argv[1], nullptr, 10);

  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  const int events = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (events < 0) return exec_failed;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The host may have died before the line above took effect.
  if (::getppid() != host) return 1;

  const pid_t child = ::fork();
  if (child < 0) return exec_failed;
  if (child == 0) {
    ::sigprocmask(SIG_UNBLOCK, &watched, nullptr);
    ::close_range(3, ~0U, 0);
    ::execv(argv[2], argv + 2);
    ::_exit(exec_failed);
  }

  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(events, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) break;
    if (info.ssi_signo != SIGCHLD) break;
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) mirror(status);
  }
  // The host is gone or asks us to stop: take the group with us.
  ::kill(0, SIGKILL);
  return 1;
}
