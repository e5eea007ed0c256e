// host_bench <host> <peer>: starts each program ten times on the current
// DISPLAY and times process start to the page's load-finished record on
// standard error (median), then from that record to the first frame on the
// screen that shows the page's first view, reading the resident memory once
// that view has settled. Prints `name: ratio` lines, host over peer. The
// peer runs twice over: with the renderer the host chooses on this machine,
// and with the engine's defaults (what a plain web view gets); the host runs
// once more with the engine's default renderer, to show what its choice is
// worth.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds = 0;
  double first_screen_ms = 0;  // load-finished to the first view on screen
  long rss_kib = 0;            // the program's own process
  long tree_rss_kib = 0;       // with its direct children (web and network processes)
};

long rss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

long children_rss(pid_t parent) {
  long total = 0;
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t kid;
  while (in >> kid) total += rss_of(kid);
  return total;
}

// Whole-screen captures of the display, through shared memory where the
// server offers it, taken when the server reports drawing: captures as fast
// as they come would take the server's time from the programs drawing.
class Capture {
 public:
  explicit Capture(Display* display) : display_(display) {
    const int screen = DefaultScreen(display);
    width_ = DisplayWidth(display, screen);
    height_ = DisplayHeight(display, screen);
    int damage_error = 0;
    if (XDamageQueryExtension(display, &damage_event_, &damage_error))
      damage_ = XDamageCreate(display, DefaultRootWindow(display), XDamageReportNonEmpty);
    if (!XShmQueryExtension(display)) return;
    shm_.shmid = -1;
    image_ = XShmCreateImage(display, DefaultVisual(display, screen),
                             static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr,
                             &shm_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    if (!image_) return;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * height_,
                        IPC_CREAT | 0600);
    if (shm_.shmid >= 0) {
      shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
      shm_.readOnly = False;
      if (XShmAttach(display, &shm_)) return;
    }
    XDestroyImage(image_);
    image_ = nullptr;
  }
  ~Capture() {
    if (damage_) XDamageDestroy(display_, damage_);
    if (!image_) return;
    XShmDetach(display_, &shm_);
    XDestroyImage(image_);
    shmdt(shm_.shmaddr);
    shmctl(shm_.shmid, IPC_RMID, nullptr);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool watches_drawing() const { return damage_ != 0; }

  // Waits for drawing anywhere on the screen until `deadline`; true when
  // some came. Each call reports only what was drawn after the one before.
  bool drawn_before(Clock::time_point deadline) {
    while (true) {
      if (take_events()) {
        XDamageSubtract(display_, damage_, None, None);
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // Forgets the drawing reported so far.
  void forget_drawing() {
    XSync(display_, False);
    take_events();
    XDamageSubtract(display_, damage_, None, None);
  }

  // The screen's pixels, one 32-bit word each, into `out`.
  bool grab(std::vector<std::uint32_t>& out) {
    const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
    out.resize(pixels);
    const Window root = DefaultRootWindow(display_);
    if (image_) {
      if (!XShmGetImage(display_, root, image_, 0, 0, AllPlanes)) return false;
      copy_rows(image_, out);
      return true;
    }
    XImage* image = XGetImage(display_, root, 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    if (!image) return false;
    copy_rows(image, out);
    XDestroyImage(image);
    return true;
  }

 private:
  // Reads the queued events; true when one reported drawing.
  bool take_events() {
    bool drawn = false;
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      drawn |= e.type == damage_event_ + XDamageNotify;
    }
    return drawn;
  }

  void copy_rows(const XImage* image, std::vector<std::uint32_t>& out) const {
    for (int y = 0; y < height_; ++y)
      std::memcpy(out.data() + static_cast<std::size_t>(y) * width_,
                  image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                  static_cast<std::size_t>(width_) * 4);
  }

  Display* display_;
  int width_ = 0;
  int height_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  int damage_event_ = 0;
  Damage damage_ = 0;
};

struct Frame {
  double ms = 0;  // after load-finished, when its capture had completed
  std::vector<std::uint32_t> pixels;
};

// How long the page is watched after load-finished; its first view has
// settled well within it, and the client changes nothing by itself before
// its first update check at 5 s.
constexpr auto watch_time = std::chrono::milliseconds(2000);
// Pixels a frame may differ from the settled one and still show it: a text
// caret blinking (the smallest part of the view, an icon, is 256).
constexpr std::size_t caret_pixels = 64;

// Milliseconds from load-finished to the first capture that shows what the
// screen settles on: a capture at once and one after each drawing, keeping
// each that differs from the one before, for `watch_time`.
std::optional<double> first_screen_ms(Capture& screen, Clock::time_point loaded) {
  std::vector<Frame> frames;
  std::vector<std::uint32_t> now;
  screen.forget_drawing();
  do {
    if (!screen.grab(now)) return std::nullopt;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - loaded).count();
    if (frames.empty() || frames.back().pixels != now) frames.push_back({ms, now});
  } while (frames.size() < 24 && screen.drawn_before(loaded + watch_time));
  if (frames.empty()) return std::nullopt;
  const auto& settled = frames.back().pixels;
  for (const auto& f : frames) {
    std::size_t differ = 0;
    for (std::size_t i = 0; i < settled.size() && differ <= caret_pixels; ++i)
      differ += (f.pixels[i] & 0xffffff) != (settled[i] & 0xffffff);
    if (differ <= caret_pixels) return f.ms;
  }
  return std::nullopt;
}

constexpr const char* dmabuf_variable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// The host's rule: the DMA-BUF renderer is turned off when no DRI render
// node can be opened (the engine renders in software then).
bool has_render_node() {
  glob_t nodes{};
  bool usable = false;
  if (glob("/dev/dri/renderD*", 0, nullptr, &nodes) == 0) {
    for (std::size_t i = 0; i < nodes.gl_pathc && !usable; ++i) {
      const int fd = open(nodes.gl_pathv[i], O_RDWR | O_CLOEXEC);
      if (fd >= 0) {
        usable = true;
        close(fd);
      }
    }
  }
  globfree(&nodes);
  return usable;
}

// How a run sets the renderer variable: as the caller's environment has it,
// as the host would choose it, or as the engine's default ("0": on).
enum class Renderer { as_is, host_choice, engine_default };

std::optional<Run> run_once(Capture& screen, const std::string& program,
                            const std::string& data_dir, Renderer renderer) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> env;
  const std::string prefix = std::string(dmabuf_variable) + "=";
  for (char** e = environ; *e; ++e)
    if (renderer == Renderer::as_is || !std::string_view(*e).starts_with(prefix))
      env.emplace_back(*e);
  if (renderer == Renderer::engine_default) env.push_back(prefix + "0");
  if (renderer == Renderer::host_choice && !std::getenv(dmabuf_variable) && !has_render_node())
    env.push_back(prefix + "1");
  env.push_back("MORVA_LOG=morva_shell=info");
  env.push_back("XDG_DATA_HOME=" + data_dir);
  env.push_back("XDG_CACHE_HOME=" + data_dir + "/cache");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  pid_t pid;
  auto start = Clock::now();
  int rc = posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) return std::nullopt;
  std::string seen;
  char buf[4096];
  std::optional<Run> out;
  while (true) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("page loaded") != std::string::npos) {
      const auto loaded = Clock::now();
      Run r;
      r.seconds = std::chrono::duration<double>(loaded - start).count();
      const auto shown = first_screen_ms(screen, loaded);
      if (!shown) break;
      r.first_screen_ms = *shown;
      r.rss_kib = rss_of(pid);
      r.tree_rss_kib = r.rss_kib + children_rss(pid);
      out = r;
      break;
    }
  }
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  close(fds[0]);
  return out;
}

template <class F>
double median(std::vector<Run>& runs, F field) {
  std::vector<double> v;
  for (auto& r : runs) v.push_back(field(r));
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host_bench <host> <peer>\n");
    return 2;
  }
  char tmpl[] = "/tmp/morva-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string data = tmpl;
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "no X display to watch the pages on\n");
    return 1;
  }
  std::optional<Capture> screen(std::in_place, display);
  if (!screen->watches_drawing()) {
    std::fprintf(stderr, "the X server offers no DAMAGE extension to watch the pages with\n");
    return 1;
  }
  std::vector<Run> host, peer, peer_default, host_default;
  for (int i = 0; i < 10; ++i) {
    auto h = run_once(*screen, argv[1], data, Renderer::as_is);
    auto p = run_once(*screen, argv[2], data, Renderer::host_choice);
    auto pd = run_once(*screen, argv[2], data, Renderer::engine_default);
    auto hd = run_once(*screen, argv[1], data, Renderer::engine_default);
    if (!h || !p || !pd || !hd) {
      std::fprintf(stderr, "a run did not reach load-finished or a settled first view\n");
      return 1;
    }
    host.push_back(*h);
    peer.push_back(*p);
    peer_default.push_back(*pd);
    host_default.push_back(*hd);
  }
  screen.reset();
  XCloseDisplay(display);
  std::string cleanup = "rm -rf '" + data + "'";
  (void)std::system(cleanup.c_str());
  auto secs = [](const Run& r) { return r.seconds; };
  auto rss = [](const Run& r) { return static_cast<double>(r.rss_kib); };
  auto tree = [](const Run& r) { return static_cast<double>(r.tree_rss_kib); };
  auto shown = [](const Run& r) { return r.first_screen_ms; };
  double hs = median(host, secs), ps = median(peer, secs);
  double pds = median(peer_default, secs), hds = median(host_default, secs);
  fmt::print(
      "# start to load-finished, median of 10: host {:.3f} s, bare web view {:.3f} s "
      "(goal <= 0.5 s); with the engine's default renderer: host {:.3f} s, bare web view "
      "{:.3f} s; render node: {}\n",
      hs, ps, hds, pds, has_render_node() ? "yes" : "none (software rendering)");
  const double hf = median(host, shown), pf = median(peer, shown);
  fmt::print(
      "# load-finished to the first view on screen, median of 10: host {:.1f} ms, bare web "
      "view {:.1f} ms (goal <= 100 ms); with the engine's default renderer: host {:.1f} ms, "
      "bare web view {:.1f} ms\n",
      hf, pf, median(host_default, shown), median(peer_default, shown));
  fmt::print(
      "# resident memory with the page's first view settled: host {:.1f} MiB ({:.1f} MiB "
      "with its web processes), bare web view {:.1f} MiB ({:.1f} MiB)\n",
      median(host, rss) / 1024, median(host, tree) / 1024, median(peer, rss) / 1024,
      median(peer, tree) / 1024);
  fmt::print("host_start_to_load/bare_webview: {:.2f}\n", hs / ps);
  fmt::print("host_start_to_load/bare_webview_default: {:.2f}\n", hs / pds);
  fmt::print("host_start_to_load/goal_0.5s: {:.2f}\n", hs / 0.5);
  fmt::print("host_first_screen_ms: {:.1f} (goal <= 100)\n", hf);
  fmt::print("bare_webview_first_screen_ms: {:.1f}\n", pf);
  // The bare view can draw in under a capture's time; a floor of 1 ms keeps
  // the ratio finite.
  fmt::print("host_first_screen/bare_webview: {:.2f}\n", hf / std::max(pf, 1.0));
  fmt::print("host_first_screen/goal_100ms: {:.2f}\n", hf / 100);
  fmt::print("host_rss/bare_webview: {:.2f}\n", median(host, rss) / median(peer, rss));
  fmt::print("host_tree_rss/bare_webview: {:.2f}\n", median(host, tree) / median(peer, tree));
  return 0;
}
