// Test support: a private Xvfb per test (it picks a free display itself),
// child processes killed by pid, a fake opener that records its arguments,
// a fake keep-awake program that holds, and screen captures.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Display tests skip, rather than fail, where no X server is given.
#define SKIP_WITHOUT_DISPLAY() \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: end-to-end tests need an X server"

namespace e2e {

using namespace std::chrono_literals;

// The whole file, or empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Children of `parent` according to /proc.
std::vector<pid_t> children_of(pid_t parent);
// The lines of an `env` listing in `p`.
std::vector<std::string> environment_in(const std::filesystem::path& p);
// The entries of `env` that the host sets for itself when they are not
// given (the session sets neither): its renderer switch and the session
// bus it looked up.
std::vector<std::string> set_by_the_host(const std::vector<std::string>& env);
// True once `pid` has ended: no such process, or a zombie (nobody here
// reaps orphans, so a killed grandchild stays one).
bool gone(pid_t pid);

class Child {
 public:
  Child() = default;
  // argv[0] is looked up in PATH of `env`; stdout and stderr go to `log`.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::filesystem::path& log);
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Child& operator=(Child&&) = delete;
  ~Child();

  // Takes over a child started elsewhere.
  [[nodiscard]] static Child adopt(pid_t pid);

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status if the child ended within `timeout` (-1 after a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Shot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB
};

class Session {
 public:
  // Starts Xvfb with a screen of `screen` ("WxHxD") and lays out a temporary home.
  explicit Session(const std::string& screen = "1280x1024x24");
  ~Session();

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // The environment for children: DISPLAY, XDG dirs, PATH with the fake opener.
  [[nodiscard]] std::vector<std::string> env() const;

  Child start_host(const std::string& binary);
  Child start(const std::vector<std::string>& argv, const std::string& log_name);
  // Runs a command to its end and returns its standard output.
  std::string run(const std::vector<std::string>& argv);

  // Waits until `needle` shows up in the host's log.
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout);
  [[nodiscard]] std::string host_log() const;
  // Lines the fake opener recorded, each "<argc>|<first argument>".
  [[nodiscard]] std::vector<std::string> opened() const;
  bool wait_for_opened(const std::string& prefix, std::chrono::milliseconds timeout);
  // The fake keep-awake program's pid and that of the command it holds
  // (empty until it runs; the file is replaced by each start).
  [[nodiscard]] std::vector<pid_t> keep_awake_pids() const;
  // For each start of a fake ("xdg-open.<pid>", "systemd-inhibit.<pid>"):
  // the descriptors it was given, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::vector<int>>> child_fds() const;
  // For each start of a fake, by the same name: its environment, "NAME=value" lines.
  [[nodiscard]] std::vector<std::pair<std::string, std::vector<std::string>>> child_environments()
      const;

  // The top-level window with this title, if one exists.
  [[nodiscard]] std::optional<unsigned long> find_window(const std::string& title) const;
  // The same under a window manager, which frames it (so it is no child of the root).
  [[nodiscard]] std::optional<unsigned long> managed_window(const std::string& title);
  [[nodiscard]] bool is_viewable(unsigned long window) const;
  // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
  void request_close(unsigned long window) const;
  // Closes the top-level window `title` and waits for `owner` to end: its
  // exit status, or nothing when there is no such window or it did not end.
  std::optional<int> close_window(const std::string& title, Child& owner,
                                  std::chrono::milliseconds timeout = 30s) const;

  [[nodiscard]] Shot capture() const;
  void save_png(const Shot& shot, const std::filesystem::path& path) const;

 private:
  std::filesystem::path dir_;
  std::string display_;
  std::optional<Child> xvfb_;
};

// Polls `pred` every 50 ms until it holds or the time is up.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts {
      0, 50'000'000
    };
    nanosleep(&ts, nullptr);
  }
  return pred();
}

}  // namespace e2e
