// host_bench <host> <peer>: starts each program ten times on the current
// DISPLAY and times process start to the page's load-finished record on
// standard error (median), reading the resident memory once the page has
// loaded. Prints `name: ratio` lines, host over peer. The peer runs twice
// over: with the renderer the host chooses on this machine, and with the
// engine's defaults (what a plain web view gets); the host runs once more
// with the engine's default renderer, to show what its choice is worth.
#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
  long rss_kib = 0;       // the program's own process
  long tree_rss_kib = 0;  // with its direct children (web and network processes)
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

std::optional<Run> run_once(const std::string& program, const std::string& data_dir,
                            Renderer renderer) {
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
      Run r;
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      usleep(500'000);  // let the first paint settle before reading memory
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
  std::vector<Run> host, peer, peer_default, host_default;
  for (int i = 0; i < 10; ++i) {
    auto h = run_once(argv[1], data, Renderer::as_is);
    auto p = run_once(argv[2], data, Renderer::host_choice);
    auto pd = run_once(argv[2], data, Renderer::engine_default);
    auto hd = run_once(argv[1], data, Renderer::engine_default);
    if (!h || !p || !pd || !hd) {
      std::fprintf(stderr, "a run did not reach load-finished\n");
      return 1;
    }
    host.push_back(*h);
    peer.push_back(*p);
    peer_default.push_back(*pd);
    host_default.push_back(*hd);
  }
  std::string cleanup = "rm -rf '" + data + "'";
  (void)std::system(cleanup.c_str());
  auto secs = [](const Run& r) { return r.seconds; };
  auto rss = [](const Run& r) { return static_cast<double>(r.rss_kib); };
  auto tree = [](const Run& r) { return static_cast<double>(r.tree_rss_kib); };
  double hs = median(host, secs), ps = median(peer, secs);
  double pds = median(peer_default, secs), hds = median(host_default, secs);
  fmt::print(
      "# start to load-finished, median of 10: host {:.3f} s, bare web view {:.3f} s "
      "(goal <= 0.5 s); with the engine's default renderer: host {:.3f} s, bare web view "
      "{:.3f} s; render node: {}\n",
      hs, ps, hds, pds, has_render_node() ? "yes" : "none (software rendering)");
  fmt::print(
      "# resident memory with the page loaded: host {:.1f} MiB ({:.1f} MiB with its web "
      "processes), bare web view {:.1f} MiB ({:.1f} MiB)\n",
      median(host, rss) / 1024, median(host, tree) / 1024, median(peer, rss) / 1024,
      median(peer, tree) / 1024);
  fmt::print("host_start_to_load/bare_webview: {:.2f}\n", hs / ps);
  fmt::print("host_start_to_load/bare_webview_default: {:.2f}\n", hs / pds);
  fmt::print("host_start_to_load/goal_0.5s: {:.2f}\n", hs / 0.5);
  fmt::print("host_rss/bare_webview: {:.2f}\n", median(host, rss) / median(peer, rss));
  fmt::print("host_tree_rss/bare_webview: {:.2f}\n", median(host, tree) / median(peer, tree));
  return 0;
}
