/*
 * Provides the processes and X display that end-to-end tests run against. Session makes a
 * temporary directory, writes fake xdg-open and systemd-inhibit shell scripts into its bin, and
 * starts Xvfb. env() puts that bin first on PATH, so children started through Child run the fakes.
 * The fakes leave records (opened.txt, env/, fds/, keep-awake.pids) that the const readers parse
 * back from disk. A Child owns one pid and kills and reaps it on destruction unless wait_exit has
 * already collected its status. Each X query opens and closes its own display connection.
 */
#include "session.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

// The pointers point into v's strings, so v must outlive the result; the trailing null ends the
// argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A descriptor of -1 leaves that stream inherited. out_fd feeds both stdout and stderr.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int out_fd, int in_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
  }
  // PATH of the child's own environment decides which program runs.
  for (const auto& e : env)
    if (e.starts_with("PATH=")) {
      // The search uses the child's PATH, not this process's, and the first executable match wins.
      // With PATH=/s/bin:/usr/bin, "xdg-open" becomes /s/bin/xdg-open if that file is executable;
      // a name containing '/' is used as given.
      std::string path = e.substr(5);
      std::stringstream parts(path);
      std::string dir;
      while (std::getline(parts, dir, ':')) {
        auto candidate = fs::path(dir) / argv[0];
        if (!argv[0].contains('/') && access(candidate.c_str(), X_OK) == 0) {
          argv[0] = candidate.string();
          break;
        }
      }
    }
  auto args = c_strings(argv);
  auto envp = c_strings(env);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so args[0] is taken as a path, and an unmatched bare name is
  // passed unchanged.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

// With read(2): a /proc file of a process that ends while it is read fails
// with ESRCH, which libstdc++'s file streams throw from their iterators.
std::string read_file(const fs::path& p) {
  const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error drops whatever was already read, so the caller sees the same empty string as
    // for an unreadable file.
    if (n < 0) out.clear();
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    // The command name in parentheses may itself contain spaces or ')', so the last ')' is used.
    // In "12 (a b) S 7 ...", the text after ") " gives state S and ppid 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    // Only direct children are listed; non-numeric entries in /proc are skipped.
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

std::vector<std::string> environment_in(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Entries keep their input order; all other entries are dropped.
std::vector<std::string> set_by_the_host(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env)
    if (e.starts_with("WEBKIT_DISABLE_DMABUF_RENDERER=") ||
        e.starts_with("DBUS_SESSION_BUS_ADDRESS="))
      out.push_back(e);
  return out;
}

bool gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  // Empty stat text, whether the process is gone or the file is unreadable, counts as ended, and
  // so does state 'Z'.
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const fs::path& log) {
  // If the log cannot be opened, fd is -1 and the child inherits this process's stdout and stderr.
  // The parent's copy is closed once the child holds its own.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = spawn(argv, env, fd, -1);
  if (fd >= 0) close(fd);
}

// Only a child whose status was never collected is killed, and the blocking waitpid reaps it so no
// zombie is left behind.
Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

// waitpid is called only here. The status is cached once reaped, so later calls return it without
// waiting; a signalled child records -1.
std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  eventually(
      [&] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return status_.has_value();
      },
      timeout);
  return status_;
}

// waitpid only works on this process's own children, so the adopted pid must be one of them.
Child Child::adopt(pid_t pid) {
  Child c;
  c.pid_ = pid;
  return c;
}

// With a zero timeout, eventually still evaluates the predicate once, so this also reaps a child
// that has already ended.
bool Child::running() {
  return !wait_exit(0ms).has_value();
}

Session::Session(const std::string& screen) {
  char tmpl[] = "/tmp/morva-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  for (auto sub : {"data", "cache", "config", "bin", "home"}) fs::create_directories(dir_ / sub);
  fs::create_directories(dir_ / "fds");
  // Each fake lists the descriptors it was started with (from a child shell,
  // so that no redirection of its own is in force). The list appears whole,
  // by rename, so a reader never sees it half written.
  const auto list_fds = [&](const std::string& name) {
    // The fake's shell expands $$ before the inner shell runs, so both the listed /proc entry and
    // the file name carry the fake's own pid, e.g. xdg-open.4321.
    const auto file = (dir_ / "fds").string() + "/" + name + ".$$";
    return "/bin/sh -c \"ls -l /proc/$$/fd > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file +
           "'\"\n";
  };
  // And its environment, whole before the fake goes on.
  fs::create_directories(dir_ / "env");
  const auto record_env = [&](const std::string& name) {
    const auto file = (dir_ / "env").string() + "/" + name + ".$$";
    return "env > '" + file + ".tmp' && mv '" + file + ".tmp' '" + file + "'\n";
  };
  // The fake opener: records how many arguments it got and the first one.
  auto opener = dir_ / "bin" / "xdg-open";
  // The line comes first: tests read the lines as soon as a later one shows.
  std::ofstream(opener) << "#!/bin/sh\n"
                        << record_env("xdg-open") << "printf '%s|%s\\n' \"$#\" \"$1\" >> '"
                        << (dir_ / "opened.txt").string() << "'\n"
                        << list_fds("xdg-open");
  // owner_all makes the script executable as well as readable.
  fs::permissions(opener, fs::perms::owner_all);
  // The fake keep-awake program holds like the real one where an inhibitor
  // can be taken: it runs the command after its three options (the
  // watcher, which tells the host it holds), and names itself and that
  // command.
  auto keep_awake = dir_ / "bin" / "systemd-inhibit";
  const auto pids = (dir_ / "keep-awake.pids").string();
  // After "shift 3", the rest is run in the background. "$$ $!" records the fake's pid and the
  // command's pid, and "wait" keeps the fake alive as long as that command.
  std::ofstream(keep_awake) << "#!/bin/sh\n"
                            << record_env("systemd-inhibit") << list_fds("systemd-inhibit")
                            << "shift 3\n\"$@\" &\n"
                            << "echo $$ $! > '" << pids << ".tmp'\nmv '" << pids << ".tmp' '"
                            << pids << "'\nwait\n";
  fs::permissions(keep_awake, fs::perms::owner_all);

  // Xvfb picks a free display and writes its number to the pipe.
  int fds[2];
  // O_CLOEXEC keeps both ends out of other children; the dup2 onto descriptor 3 gives Xvfb a copy
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "3",         "-screen",
                                   "0",    screen,       "-nolisten", "tcp"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  auto args = c_strings(argv);
  pid_t pid = -1;
  // Unlike spawn(), posix_spawnp searches this process's PATH, and Xvfb inherits this process's
  // whole environment.
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets the read below hit end of file if Xvfb exits without
  // writing.
  close(fds[1]);
  close(devnull);
  if (rc != 0) throw std::runtime_error("cannot start Xvfb");
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  display_ = ":" + number;
  // xvfb_ is set before the empty check, so throwing afterwards still destroys it and kills Xvfb.
  xvfb_.emplace(Child::adopt(pid));
  if (number.empty()) throw std::runtime_error("Xvfb gave no display");
}

Session::~Session() {
  // Xvfb is killed first. Setting MORVA_E2E_KEEP keeps the directory for inspection.
  xvfb_.reset();
  std::error_code ec;
  if (!std::getenv("MORVA_E2E_KEEP")) fs::remove_all(dir_, ec);
}

std::vector<std::string> Session::env() const {
  const char* path = std::getenv("PATH");
  return {
      "DISPLAY=" + display_,
      "HOME=" + (dir_ / "home").string(),
      "XDG_DATA_HOME=" + (dir_ / "data").string(),
      "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
      "PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
      "MORVA_LOG=morva_shell=info",
      "NO_AT_BRIDGE=1",
      // The web client checks for updates a few seconds after it loads; a
      // closed port on this machine keeps that check from leaving it.
      "HTTPS_PROXY=http://127.0.0.1:9",
  };
}

Child Session::start_host(const std::string& binary) {
  return Child({binary}, env(), dir_ / "host.log");
}

Child Session::start(const std::vector<std::string>& argv, const std::string& log_name) {
  return Child(argv, env(), dir_ / log_name);
}

// The old output is removed so that stale text cannot be returned. If the command is still running
// after 30 s, c's destructor kills it, and whatever it wrote is returned.
std::string Session::run(const std::vector<std::string>& argv) {
  auto out = dir_ / "run.out";
  fs::remove(out);
  Child c(argv, env(), out);
  c.wait_exit(30s);
  return read_file(out);
}

std::optional<unsigned long> Session::managed_window(const std::string& title) {
  // The title is anchored at both ends, so it must match the whole name; stoul reads the first id
  // and stops at the newline.
  const auto found = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  if (found.empty()) return std::nullopt;
  return std::stoul(found);
}

std::string Session::host_log() const {
  return read_file(dir_ / "host.log");
}

// The whole log is reread on every 50 ms poll.
bool Session::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return host_log().contains(needle); }, timeout);
}

std::vector<std::string> Session::opened() const {
  std::vector<std::string> lines;
  std::stringstream in(read_file(dir_ / "opened.txt"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<pid_t> Session::keep_awake_pids() const {
  std::vector<pid_t> out;
  std::istringstream in(read_file(dir_ / "keep-awake.pids"));
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

std::vector<std::pair<std::string, std::vector<int>>> Session::child_fds() const {
  std::vector<std::pair<std::string, std::vector<int>>> out;
  for (const auto& entry : fs::directory_iterator(dir_ / "fds")) {
    const auto name = entry.path().filename().string();
    if (name.ends_with(".tmp")) continue;
    // The record's name up to its first dot names the script: "systemd-inhibit.77" maps to
    // bin/systemd-inhibit.
    const auto script = (dir_ / "bin" / name.substr(0, name.find('.'))).string();
    std::vector<int> fds;
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) {
      const auto arrow = line.find(" -> ");
      // ls's "total" line has no arrow, and the descriptor the shell holds on its own script is
      // left out.
      if (arrow == std::string::npos || line.substr(arrow + 4) == script) continue;
      // The descriptor number is the field just before " -> ": "... 10:00 2 -> /dev/null" gives 2.
      const auto space = line.rfind(' ', arrow - 1);
      fds.push_back(std::stoi(line.substr(space + 1, arrow - space - 1)));
    }
    std::sort(fds.begin(), fds.end());
    out.emplace_back(name, std::move(fds));
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Session::child_environments() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& entry : fs::directory_iterator(dir_ / "env")) {
    const auto name = entry.path().filename().string();
    if (name.ends_with(".tmp")) continue;
    out.emplace_back(name, environment_in(entry.path()));
  }
  return out;
}

bool Session::wait_for_opened(const std::string& prefix, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        for (const auto& l : opened())
          if (l.starts_with(prefix)) return true;
        return false;
      },
      timeout);
}

// Only direct children of the root are searched, and the first window whose name matches exactly
// wins.
std::optional<unsigned long> Session::find_window(const std::string& title) const {
  std::optional<unsigned long> found;
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return found;
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_return, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

bool Session::is_viewable(unsigned long window) const {
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return false;
  XWindowAttributes attrs{};
  // IsViewable requires the window and all of its ancestors to be mapped; a failed attribute query
  // counts as not viewable.
  bool viewable = XGetWindowAttributes(dpy, window, &attrs) && attrs.map_state == IsViewable;
  XCloseDisplay(dpy);
  return viewable;
}

void Session::request_close(unsigned long window) const {
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  // This follows the window-manager close protocol: data[0] carries the WM_DELETE_WINDOW atom, and
  // with no event mask the event goes to the window's owning client.
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &ev);
  XFlush(dpy);
  XCloseDisplay(dpy);
}

std::optional<int> Session::close_window(const std::string& title, Child& owner,
                                         std::chrono::milliseconds timeout) const {
  const auto window = find_window(title);
  if (!window) return std::nullopt;
  request_close(*window);
  return owner.wait_exit(timeout);
}

// Each pixel is read with XGetPixel and masked to its low 24 bits. If the root image cannot be
// read, the Shot stays 0×0 with no pixels.
Shot Session::capture() const {
  Shot shot;
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return shot;
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  XImage* image = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image) {
    shot.width = attrs.width;
    shot.height = attrs.height;
    shot.pixels.reserve(static_cast<std::size_t>(shot.width) * shot.height);
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x)
        shot.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
  }
  XCloseDisplay(dpy);
  return shot;
}

void Session::save_png(const Shot& shot, const fs::path& path) const {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(shot.width);
  image.height = static_cast<png_uint_32>(shot.height);
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb;
  rgb.reserve(shot.pixels.size() * 3);
  // 0x336699 becomes the bytes 0x33, 0x66, 0x99. A row stride of 0 tells libpng the rows are
  // packed as width × 3 bytes.
  for (auto p : shot.pixels) {
    rgb.push_back(static_cast<std::uint8_t>(p >> 16));
    rgb.push_back(static_cast<std::uint8_t>(p >> 8));
    rgb.push_back(static_cast<std::uint8_t>(p));
  }
  png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr);
}

}  // namespace e2e
